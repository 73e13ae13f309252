// The standalone program's application: one instance per user, its settings file, JUCE's standalone
// holder with the processor and the audio device, the main window, the tray icon, and the orderly quit
// on the tray's Quit, at the end of the session (SIGTERM, SIGINT, SIGHUP), on closing the window while
// no tray host runs, and with dialogs open.

#include "app/MainWindow.h"
#include "app/SettingsFile.h"
#include "app/Tray.h"
#include "app/TrayMenu.h"
#include "app/TrayNotice.h"
#include "app/WindowRepaints.h"
#include "interface/BrovanelleEditor.h"
#include "interface/BrovanelleLook.h"
#include "interface/UpdateCheck.h"
#include "platform/Notifier.h"
#include "platform/ResumeWatch.h"
#include "platform/SessionEnd.h"
#include "platform/SingleInstance.h"
#include "processor/BrovanelleProcessor.h"
#include "processor/JuceStandaloneHolder.h"

#include <iostream>

namespace
{

void printProblem(const std::string& text)
{
    std::cerr << "Brovanelle: " << text << std::endl;
}

class BrovanelleApp final : public juce::JUCEApplication, private juce::Timer
{
public:
    BrovanelleApp() = default;

    const juce::String getApplicationName() override { return "Brovanelle"; }
    const juce::String getApplicationVersion() override { return "0.1.8"; }
    // JUCE's own check is machine-wide and cannot hand over on Linux: the per-user claim in
    // initialise keeps the program to one instance per user instead.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String&) override
    {
        std::string error;
        instance = brovanelle::platform::makeSingleInstance("brovanelle");
        switch (instance->claim([] { onMessageThread(&BrovanelleApp::showMainWindow); }, &error))
        {
            case brovanelle::platform::SingleInstance::Claim::primary:
                if (!error.empty())
                    printProblem(error);
                break;
            case brovanelle::platform::SingleInstance::Claim::handedOver:
                std::cerr << "Brovanelle is already running: its window is shown." << std::endl;
                quit();
                return;
            case brovanelle::platform::SingleInstance::Claim::anotherRuns:
                printProblem("another instance is running but did not answer: " + error);
                setApplicationReturnValue(1);
                quit();
                return;
            case brovanelle::platform::SingleInstance::Claim::unavailable:
                printProblem("running without the single-instance check: " + error);
                break;
        }

        // Before anything is shown: a session that ends while the program starts gets the orderly quit
        // too, once the start is done. A launch from then on waits for this program to end (rather
        // than being answered by a window about to go), even while the message thread is busy: the
        // watch's thread tells the instance itself (which outlives the watch, see shutdown).
        sessionEnd = brovanelle::platform::watchSessionEnd(
            [this]
            {
                instance->stopTakingRequests();
                onMessageThread(&BrovanelleApp::systemRequestedQuit);
            },
            &error);
        if (sessionEnd == nullptr)
            printProblem("the end of the session is not followed: " + error);

        look = std::make_unique<BrovanelleLook>();
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());

        const std::string settingsPath = standaloneSettingsPath();
        if (settingsPath.empty())
            printProblem("no per-user folder could be made: the settings are kept for this run only");
        settings = std::make_unique<SettingsFile>(settingsPath);
        if (!settings->getKeptAs().empty())
            printProblem(settings->getLoadError() + "; it is kept as " + settings->getKeptAs() +
                         " and Brovanelle starts with default settings");
        else if (!settings->isValidFile())
            printProblem(settings->getLoadError() +
                         "; it is left as it is and this run's settings are not saved");
        trayNotice =
            std::make_unique<TrayNotice>(settings.get(), brovanelle::platform::makeNotifier("Brovanelle"));

        holder = std::make_unique<juce::StandalonePluginHolder>(settings.get(), false);
        BrovanelleProcessor::setStandaloneHolder(holder.get());

        repaints = std::make_unique<WindowRepaints>(); // before the first window
        mainWindow = std::make_unique<MainWindow>(*holder);
        mainWindow->setVisible(true);
        mainWindow->onClose = [this] { windowClosed(); };

        tray = std::make_unique<Tray>();
        tray->onLeftClick = [this] { showMainWindow(); };
        tray->buildMenu = [this] { return buildTrayMenu(); };
        if (!tray->isInTray())
            printProblem("no system tray runs on this display: until one starts, closing the window quits "
                         "Brovanelle");

        startTimer(500);

        resume = brovanelle::platform::watchResume([] { onMessageThread(&BrovanelleApp::showMainWindow); },
                                                   &error);
        if (resume == nullptr)
            printProblem("waking from sleep is not followed: " + error);
    }

    void shutdown() override
    {
        stopTimer();
        resume.reset();
        trayNotice.reset(); // records a notice the desktop took since
        tray.reset();
        if (holder != nullptr)
            holder->savePluginState();
        mainWindow.reset();
        repaints.reset(); // after the last window
        BrovanelleProcessor::setStandaloneHolder(nullptr);
        holder.reset(); // with the processor, which stops sharing and so tells the listening phones
        if (settings != nullptr && !settings->saveIfNeeded() && settings->isValidFile())
            printProblem("the settings could not be saved to " + settings->getPath());
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        look.reset();
        // Last: until here a signal only asks again for the quit under way, and a later launch waits
        // for the claim instead of reading settings that are not saved yet.
        sessionEnd.reset();
        instance.reset();
    }

    void anotherInstanceStarted(const juce::String&) override { showMainWindow(); }

    void systemRequestedQuit() override
    {
        if (instance != nullptr)
            instance->stopTakingRequests();
        if (holder != nullptr)
            holder->savePluginState();
        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
            juce::Timer::callAfterDelay(100, [] { onMessageThread(&BrovanelleApp::systemRequestedQuit); });
        else
            quit();
    }

    void resumed() override { showMainWindow(); }

private:
    // Runs the operation on the message thread for the running application, if there still is one.
    static void onMessageThread(void (BrovanelleApp::*operation)())
    {
        juce::MessageManager::callAsync(
            [operation]
            {
                if (auto* app = dynamic_cast<BrovanelleApp*>(juce::JUCEApplicationBase::getInstance()))
                    (app->*operation)();
            });
    }

    void timerCallback() override
    {
        const auto* processor = brovanelleProcessorOf(holder.get());
        if (tray != nullptr)
            tray->setSharing(processor != nullptr && processor->sharing.load());
    }

    void showMainWindow()
    {
        if (mainWindow == nullptr)
            return;
        mainWindow->setVisible(true);
        mainWindow->setMinimised(false);
        mainWindow->toFront(true);
    }

    // The window has hidden itself. With a tray host the program goes on in the tray, and says so
    // once. Without one nothing could bring the window back but another launch, so the close quits,
    // as Quit Brovanelle does, and the notice about an icon that is nowhere is neither sent nor kept.
    void windowClosed()
    {
        if (tray != nullptr && tray->isInTray())
        {
            if (trayNotice != nullptr)
                trayNotice->explainOnce();
        }
        else
        {
            systemRequestedQuit();
        }
    }

    BrovanelleEditor* findEditor()
    {
        return mainWindow != nullptr ? dynamic_cast<BrovanelleEditor*>(mainWindow->getContentComponent())
                                     : nullptr;
    }

    juce::PopupMenu buildTrayMenu()
    {
        TrayMenuTargets targets;
        targets.holder = [] { return current() != nullptr ? current()->holder.get() : nullptr; };
        targets.findEditor = [] { return current() != nullptr ? current()->findEditor() : nullptr; };
        targets.showMainWindow = []
        {
            if (auto* app = current())
                app->showMainWindow();
        };
        targets.quit = []
        {
            if (auto* app = current())
                app->systemRequestedQuit();
        };
        targets.updateCheck = updateCheck;
        return ::buildTrayMenu(targets);
    }

    static BrovanelleApp* current()
    {
        return dynamic_cast<BrovanelleApp*>(juce::JUCEApplicationBase::getInstance());
    }

    std::shared_ptr<UpdateCheck> updateCheck = UpdateCheck::getShared();
    std::unique_ptr<brovanelle::platform::SingleInstance> instance;
    std::unique_ptr<BrovanelleLook> look;
    std::unique_ptr<WindowRepaints> repaints;
    std::unique_ptr<SettingsFile> settings;
    std::unique_ptr<TrayNotice> trayNotice;
    std::unique_ptr<juce::StandalonePluginHolder> holder;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<brovanelle::platform::SessionEndWatch> sessionEnd;
    std::unique_ptr<brovanelle::platform::ResumeWatch> resume;
};

} // namespace

START_JUCE_APPLICATION(BrovanelleApp)
