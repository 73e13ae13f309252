// The tray's menu against the program's real parts: JUCE's standalone holder with the processor on the
// tests' audio devices, the main window with the editor, a real engine with simulated phones, the
// login entry and the update cache in a private per-user folder, and a stand-in browser.
#include "app/TrayMenu.h"

#include "app/MainWindow.h"
#include "interface/BrovanelleEditor.h"
#include "interface/SiteAddresses.h"
#include "interface/UpdateCheck.h"
#include "platform/LoginItem.h"
#include "platform/SystemInfo.h"
#include "tests/app/AppFixtures.h"
#include "tests/interface/InterfaceTestSupport.h"
#include "tests/processor/ProcessorFixtures.h"
#include "tests/processor/SharingFixtures.h"
#include "tests/support/FakeBrowser.h"
#include "tests/support/SimulatedPhone.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace
{

using namespace std::chrono_literals;
using brovanelle::test::runMessagesUntil;
using brovanelle::test::SimulatedPhone;

// Given as UTF-8 bytes and decoded explicitly, because juce::String's plain constructor expects
// ASCII.
const juce::String ellipsis = juce::String::fromUTF8("\xE2\x80\xA6");
const juce::String dot = juce::String::fromUTF8("\xC2\xB7");

// One line of the menu as the user sees it.
struct Row
{
    juce::String text; // "---" for a separator
    bool enabled = false;
    bool ticked = false;
    std::function<void()> action;
};

// Copies the menu's items, actions included, so the rows can be read and chosen after the menu
// itself is gone. No menu has to be opened on screen.
std::vector<Row> rowsOf(const juce::PopupMenu& menu)
{
    std::vector<Row> rows;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        const auto& item = it.getItem();
        rows.push_back(
            {item.isSeparator ? juce::String("---") : item.text, item.isEnabled, item.isTicked, item.action});
    }
    return rows;
}

// Reduces the rows to their texts, for comparing a whole menu at once and for readable failure
// messages.
juce::StringArray textsOf(const std::vector<Row>& rows)
{
    juce::StringArray texts;
    for (const auto& row : rows)
        texts.add(row.text);
    return texts;
}

// The result points into rows and is valid only as long as that vector. Tests that pass menu()
// directly use it within the same expression, before the temporary goes. It is null when no row
// has the text, and the first of equal rows is returned.
const Row* rowNamed(const std::vector<Row>& rows, const juce::String& text)
{
    for (const auto& row : rows)
        if (row.text == text)
            return &row;
    return nullptr;
}

// The program's parts as the application puts them together, in a private per-user folder.
class TrayMenuTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || display[0] == '\0')
            GTEST_SKIP() << "needs an X display (Xvfb)";
        brovanelle::test::allowWindowsWithoutWindowManager();
        updateCheck = UpdateCheck::getShared();
        holder = std::make_unique<brovanelle::test::ProgramHolder>(&settings);
        holder->processor().setCustomName(brovanelle::test::uniqueName("Tray menu"));
        window = std::make_unique<MainWindow>(holder->get());

        targets.holder = [this] { return holder != nullptr && !gone ? &holder->get() : nullptr; };
        targets.findEditor = [this]
        {
            return window != nullptr && !gone ? dynamic_cast<BrovanelleEditor*>(window->getContentComponent())
                                              : nullptr;
        };
        targets.showMainWindow = [this] { ++windowShown; };
        targets.quit = [this] { ++quits; };
        targets.updateCheck = updateCheck;
    }

    void TearDown() override
    {
        // A dialog opened from the menu is still modal at this point. Cancelling takes effect
        // through messages, so these are run before the window and the holder it may use are
        // released.
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        brovanelle::test::runPendingMessages();
        window.reset();
        holder.reset();
        updateCheck.reset();
    }

    // Builds the menu anew from the present state at each call. Rows already taken do not follow
    // later changes.
    std::vector<Row> menu() { return rowsOf(buildTrayMenu(targets)); }
    // Needs the window with the editor as its content; findEditor gives null otherwise.
    BrovanelleEditor& editor() { return *targets.findEditor(); }
    BrovanelleProcessor& processor() { return holder->processor(); }

    juce::String statusLine() { return menu().front().text; }
    // Rebuilds the menu until the line reads as wanted, because changes in the engine arrive while
    // messages are handled.
    bool statusBecomes(const juce::String& text)
    {
        return runMessagesUntil([&] { return statusLine() == text; }, 10s);
    }

    // Pairs the phone by the QR code of the engine's open pairing window once the server listens, and has
    // it listen when asked. Each pairing takes a token that the window shows only after the last one was
    // used.
    bool pair(SimulatedPhone& phone, bool listen)
    {
        const auto open = brovanelle::test::waitForStatus(
            processor(),
            [&](const auto& s) { return s.pairing.open && s.port != 0 && s.pairing.qrText != usedQrText; });
        if (!open)
            return false;
        usedQrText = open->pairing.qrText;
        const auto uri = brovanelle::test::parsePairingUri(open->pairing.qrText);
        return uri && phone.connect(uri->port, &uri->fingerprint) && phone.hello() &&
               phone.pairByToken(uri->token).kind == brovanelle::test::PairOutcome::paired &&
               (!listen || phone.listen(0));
    }

    std::string autostartEntry() const { return userFolder.dir.file("autostart/brovanelle.desktop"); }

    brovanelle::test::PrivateUserFolder userFolder;
    brovanelle::test::FakeBrowser browser;
    juce::PropertySet settings;
    std::shared_ptr<UpdateCheck> updateCheck;
    std::unique_ptr<brovanelle::test::ProgramHolder> holder;
    std::unique_ptr<MainWindow> window;
    TrayMenuTargets targets;
    bool gone = false; // the holder and the window as the menu's targets give them: gone when set
    int windowShown = 0;
    int quits = 0;
    std::string usedQrText;
};

TEST_F(TrayMenuTest, EveryItemWhileNotSharing)
{
    const auto rows = menu();
    // A full list instead of single lookups, so that an extra, missing or moved item fails the
    // test.
    const juce::StringArray expected{"Not sharing",
                                     "---",
                                     "Start Sharing",
                                     "Pair Phone" + ellipsis,
                                     "---",
                                     "Open Brovanelle",
                                     "Audio Settings" + ellipsis,
                                     "Get the iPhone App",
                                     "Brovanelle Support",
                                     "Open at Login",
                                     "---",
                                     "Quit Brovanelle"};
    EXPECT_EQ(textsOf(rows), expected) << textsOf(rows).joinIntoString(" | ");
    // Stops here when the counts differ, since the loop reads the rows by index.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(expected.size()));
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        if (rows[i].text == "---")
            continue;
        // The first row is information, not a command: it is disabled and has no action, while
        // each other row that is not a separator has both.
        const bool status = i == 0;
        EXPECT_EQ(rows[i].enabled, !status) << rows[i].text;
        EXPECT_EQ(rows[i].action != nullptr, !status) << rows[i].text;
        // Open at Login is among these: the private folder holds no login entry yet.
        EXPECT_FALSE(rows[i].ticked) << rows[i].text;
    }
}

TEST_F(TrayMenuTest, FollowsSharingAndTheListeningPhones)
{
    ASSERT_EQ(statusLine(), "Not sharing");
    rowNamed(menu(), "Start Sharing")->action();
    ASSERT_TRUE(processor().sharing.load()) << "Start Sharing did not start";
    ASSERT_NE(editor().pairingPanel, nullptr) << "a first start with no phone paired goes to pairing";
    // Done: the phones below pair through the engine's pairing window, which stays open, directly; the
    // panel would close the window after the first pairing.
    editor().pairingPanel->onClose();
    // The panel may go after the callback has returned, so its removal is waited for before
    // pairing continues.
    ASSERT_TRUE(runMessagesUntil([&] { return editor().pairingPanel == nullptr; }, 10s));
    EXPECT_TRUE(statusBecomes("Sharing " + dot + " waiting for a phone")) << statusLine();
    EXPECT_NE(rowNamed(menu(), "Stop Sharing"), nullptr);
    EXPECT_EQ(rowNamed(menu(), "Start Sharing"), nullptr);

    SimulatedPhone first("First phone");
    ASSERT_TRUE(pair(first, true));
    // The singular is checked with one phone and the plural with two further down.
    EXPECT_TRUE(statusBecomes("Sharing " + dot + " 1 phone listening")) << statusLine();

    SimulatedPhone second("Second phone");
    ASSERT_TRUE(pair(second, true));
    // A third phone connected and paired but not listening is not counted.
    SimulatedPhone third("Third phone");
    ASSERT_TRUE(pair(third, false));
    // Waits until the engine knows of all three phones. Without this the line could read 2 before
    // the third had arrived, and the check would prove nothing about it.
    ASSERT_TRUE(
        brovanelle::test::waitForStatus(processor(), [](const auto& s) { return s.phones.size() == 3; }));
    EXPECT_TRUE(statusBecomes("Sharing " + dot + " 2 phones listening")) << statusLine();
    EXPECT_NE(rowNamed(menu(), "Stop Sharing"), nullptr);

    rowNamed(menu(), "Stop Sharing")->action();
    // Read without waiting: sharing must be off by the time the action returns.
    EXPECT_FALSE(processor().sharing.load());
    // Stopping has to reach the phone too, which sees its connection closed.
    EXPECT_TRUE(first.waitUntilClosed());
    EXPECT_EQ(statusLine(), "Not sharing");
    EXPECT_NE(rowNamed(menu(), "Start Sharing"), nullptr);
}

TEST_F(TrayMenuTest, PairPhoneShowsTheWindowAndKeepsAnOpenPanel)
{
    rowNamed(menu(), "Pair Phone" + ellipsis)->action();
    EXPECT_EQ(windowShown, 1);
    ASSERT_NE(editor().pairingPanel, nullptr);
    EXPECT_TRUE(processor().sharing.load()) << "pairing starts sharing";
    const PairingPanel* panel = editor().pairingPanel.get();
    // The engine opens the pairing window when it gets to it, within a few milliseconds.
    const auto shown = brovanelle::test::waitForStatus(processor(), [](const auto& s)
                                                       { return s.pairing.open && !s.pairing.code.empty(); });
    ASSERT_TRUE(shown) << "no pairing window opened";

    rowNamed(menu(), "Pair Phone" + ellipsis)->action();
    EXPECT_EQ(windowShown, 2);
    EXPECT_EQ(editor().pairingPanel.get(), panel) << "the open panel was replaced";
    // A phone whose user typed the code shown still pairs with it. The engine takes commands in the order
    // they were given, so one to open the window anew, had the second choice given it, would have
    // replaced the code long before this phone's request, after a whole TLS handshake, comes in.
    SimulatedPhone phone("Typed the code");
    ASSERT_TRUE(phone.connect(static_cast<std::uint16_t>(shown->port)));
    ASSERT_TRUE(phone.hello());
    EXPECT_EQ(phone.pairByCode(shown->pairing.code).kind, brovanelle::test::PairOutcome::pending)
        << "the code shown was replaced";
}

// A menu stays open for as long as the user looks at it: what it acts on may have gone meanwhile. Here the
// holder and the window are still there, only the menu's targets no longer give them, so an item that
// took them when the menu was built would still reach them.
TEST_F(TrayMenuTest, AMenuThatOutlivesTheHolderAndTheWindowActsOnNothing)
{
    const auto rows = menu();
    gone = true;
    rowNamed(rows, "Audio Settings" + ellipsis)->action();
    brovanelle::test::runPendingMessages();
    EXPECT_EQ(juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    rowNamed(rows, "Start Sharing")->action();
    rowNamed(rows, "Pair Phone" + ellipsis)->action();
    brovanelle::test::runPendingMessages();
    EXPECT_FALSE(processor().sharing.load());
    gone = false;
    EXPECT_EQ(editor().pairingPanel, nullptr);
}

TEST_F(TrayMenuTest, DownloadUpdateOnlyWhenANewerVersionIsKnown)
{
    EXPECT_FALSE(textsOf(menu()).joinIntoString("|").contains("Download Update"));
    // The result is put in directly, so the item appears without asking a server.
    updateCheck->setResult({"0.2.0", "https://tarnwick.com/Brovanelle/download#linux"});
    const auto rows = menu();
    const auto texts = textsOf(rows);
    // indexOf gives -1 when the text is missing, so the check below must come before at is used as
    // an index.
    const int at = texts.indexOf("Download Update (0.2.0)" + ellipsis);
    ASSERT_GE(at, 0) << texts.joinIntoString(" | ");
    EXPECT_EQ(texts[at - 1], "Brovanelle Support");
    EXPECT_EQ(texts[at + 1], "Open at Login");
    // The 12 rows of the usual menu and this one.
    EXPECT_EQ(rows.size(), 13u);
    rows[static_cast<std::size_t>(at)].action();
    // The browser's record holds the number of arguments, then the argument itself. The whole
    // address, with the part after '#', must arrive as one.
    EXPECT_EQ(browser.waitForCall(), "1\nhttps://tarnwick.com/Brovanelle/download#linux\n");
}

TEST_F(TrayMenuTest, PagesOpenInTheBrowserAsOneArgument)
{
    rowNamed(menu(), "Get the iPhone App")->action();
    // Waited for before the next page is opened, so each record belongs to one choice.
    EXPECT_EQ(browser.waitForCall(), "1\n" + std::string(phoneAppStoreUrl) + "\n");
    rowNamed(menu(), "Brovanelle Support")->action();
    EXPECT_EQ(browser.waitForCall(), "1\n" + std::string(supportPageUrl) + "\n");
}

TEST_F(TrayMenuTest, OpenAtLoginIsTickedByTheEntryAndTogglesIt)
{
    // Builds the menu again at each call, so the tick is worked out from the entry as it is on
    // disk at that moment.
    const auto ticked = [&] { return rowNamed(menu(), "Open at Login")->ticked; };
    ASSERT_FALSE(std::filesystem::exists(autostartEntry()));
    EXPECT_FALSE(ticked());

    rowNamed(menu(), "Open at Login")->action();
    const std::string entry = brovanelle::test::readText(autostartEntry());
    // The quotes keep a path with spaces together as one command, and the line end in the search
    // shows that nothing follows it.
    EXPECT_NE(entry.find("Exec=\"" + brovanelle::platform::runningProgramPath() + "\"\n"), std::string::npos)
        << entry;
    EXPECT_TRUE(ticked());

    rowNamed(menu(), "Open at Login")->action();
    EXPECT_FALSE(std::filesystem::exists(autostartEntry()));
    EXPECT_FALSE(ticked());

    // Written by another copy of the program: ticked, and choosing it removes the entry.
    std::string error;
    // The path differs from this program's and holds a space: the tick depends on there being an
    // entry that starts something, not on which copy it starts.
    ASSERT_TRUE(brovanelle::platform::makeLoginItem()->enable("/opt/Other copy/Brovanelle", &error)) << error;
    EXPECT_TRUE(ticked());
    rowNamed(menu(), "Open at Login")->action();
    EXPECT_FALSE(ticked());

    // An entry whose command is empty does not start anything: not ticked, and choosing it writes it.
    brovanelle::test::writeText(autostartEntry(),
                                "[Desktop Entry]\nType=Application\nName=Brovanelle\nExec=\n");
    EXPECT_FALSE(ticked());
    // Choosing an unticked item enables it, so the unusable entry is replaced instead of removed.
    rowNamed(menu(), "Open at Login")->action();
    EXPECT_TRUE(ticked());
}

TEST_F(TrayMenuTest, WindowAudioSettingsAndQuit)
{
    rowNamed(menu(), "Open Brovanelle")->action();
    EXPECT_EQ(windowShown, 1);

    rowNamed(menu(), "Audio Settings" + ellipsis)->action();
    // The dialog may open after the action returns, so it is waited for; exactly one must be
    // modal.
    EXPECT_TRUE(runMessagesUntil(
        [] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 1; }, 10s));
    if (auto* dialog = juce::ModalComponentManager::getInstance()->getModalComponent(0))
    {
        EXPECT_TRUE(dialog->isShowing());
        // Keeps a picture of the dialog for looking at; nothing is compared with it.
        brovanelle::test::saveSnapshot(*dialog, "audio-settings-from-tray");
    }

    // Shows that none of the items chosen before asked to quit, so the count of 1 below comes from
    // the last one.
    EXPECT_EQ(quits, 0);
    rowNamed(menu(), "Quit Brovanelle")->action();
    EXPECT_EQ(quits, 1);
}

TEST(TrayStatus, WithoutAHolderNothingIsShared)
{
    EXPECT_EQ(statusText(nullptr), "Not sharing");
    TrayMenuTargets targets;
    targets.holder = [] { return nullptr; };
    targets.findEditor = [] { return nullptr; };
    targets.showMainWindow = [] {};
    targets.quit = [] {};
    const auto rows = rowsOf(buildTrayMenu(targets));
    EXPECT_EQ(rows.front().text, "Not sharing");
    ASSERT_NE(rowNamed(rows, "Start Sharing"), nullptr);
    rowNamed(rows, "Start Sharing")->action();             // no editor: nothing happens
    rowNamed(rows, "Audio Settings" + ellipsis)->action(); // no holder: nothing happens
}

} // namespace
