// The pairing panel against the real engine, reached through the processor's sharing, with simulated
// phones pairing by the QR code's URI and by the six-digit code; and without a server, against the
// pairing store in a private per-user folder.
#include "interface/PairingPanel.h"
#include "interface/BrovanelleLook.h"
#include "interface/PairingTexts.h"
#include "interface/Palette.h"

#include "engine/store/PairingStore.h"
#include "tests/interface/InterfaceTestSupport.h"
#include "tests/interface/SnapshotChecks.h"
#include "tests/processor/ProcessorFixtures.h"
#include "tests/processor/SharingFixtures.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SimulatedPhone.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>

using namespace std::chrono_literals;
using brovanelle::test::findChild;
using brovanelle::test::findChildren;
using brovanelle::test::PairOutcome;
using brovanelle::test::runMessagesUntil;
using brovanelle::test::SimulatedPhone;
using pairingTexts::utf8;

namespace
{

TEST(PairingTexts, CodeAndExpiry)
{
    EXPECT_EQ(pairingTexts::codeText("123456"), "123 456");
    const struct
    {
        double seconds;
        // Seconds are cut down, not rounded: 75.9 counts as 75 and shows 1:15, and 59.99 shows
        // 0:59 rather than 1:00. The last fraction of a second shows 0:00.
        const char* text;
    } cases[] = {
        {75.9, "Expires in 1:15 \xC2\xB7 each code works once"},
        {300.0, "Expires in 5:00 \xC2\xB7 each code works once"},
        {59.99, "Expires in 0:59 \xC2\xB7 each code works once"},
        {0.4, "Expires in 0:00 \xC2\xB7 each code works once"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairingTexts::expiryText(c.seconds), utf8(c.text)) << c.seconds;
}

TEST(PairingTexts, PhoneNamesCannotBreakOrImitateTheCardsLines)
{
    EXPECT_EQ(pairingTexts::phoneName("Anna\xE2\x80\x99s iPhone"), utf8("Anna\xE2\x80\x99s iPhone"));
    // Each control character turns into one U+FFFD, including DEL (7F) and the two-byte U+0085, so
    // a name can hold no line break. The literal is split before "E" because that letter is a hex
    // digit.
    EXPECT_EQ(pairingTexts::phoneName("A\nB\rC\tD\x7F"
                                      "E\xC2\x85"),
              utf8("A\xEF\xBF\xBD"
                   "B\xEF\xBF\xBD"
                   "C\xEF\xBF\xBD"
                   "D\xEF\xBF\xBD"
                   "E\xEF\xBF\xBD"));
    // Bytes that are not valid UTF-8 are replaced one by one: the two bad bytes give two
    // replacement characters, and the text around them stays.
    EXPECT_EQ(pairingTexts::phoneName("bad \xFF\xC0 bytes"), utf8("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"));

    const juce::Font font(13.0f, juce::Font::bold);
    const float width = 350.0f;
    const struct
    {
        const char* name;
        std::string bytes;
        const char* firstLine; // nullptr: only checked to fit
    } cases[] = {
        {"short name", "Anna",
         "\xE2\x80\x9C"
         "Anna\xE2\x80\x9D wants to pair."},
        {"long name", std::string(64, 'W'), nullptr},
        {"name imitating the check line",
         "x\xE2\x80\x9D wants to pair.\nPair only if the phone shows 0000.\n\xE2\x80\x9Cy", nullptr},
    };
    // The last name brings two line breaks of its own; kept as they are, they would make four
    // lines of the expected two. The first line must also end in the fixed words, so a name that
    // is too wide is shortened inside its quotes and never pushes out the text after it.
    for (const auto& c : cases)
    {
        const auto text = pairingTexts::requestText(c.bytes, "4821", font, width);
        const auto lines = juce::StringArray::fromLines(text);
        ASSERT_EQ(lines.size(), 2) << c.name;
        EXPECT_EQ(lines[1], "Pair only if the phone shows 4821.") << c.name;
        EXPECT_LT(font.getStringWidthFloat(lines[0]), width) << c.name;
        EXPECT_TRUE(lines[0].endsWith(utf8("\xE2\x80\x9D wants to pair."))) << c.name;
        if (c.firstLine != nullptr)
            EXPECT_EQ(lines[0], utf8(c.firstLine));
        else
            EXPECT_TRUE(lines[0].contains(utf8("\xE2\x80\xA6"))) << c.name << ": the name is cut";
    }
}

TEST(PairingTexts, PairedLineNamesThePhone)
{
    EXPECT_EQ(pairingTexts::pairedText("Anna"), utf8("\xE2\x80\x9C"
                                                     "Anna\xE2\x80\x9D is paired. Tap Listen on the phone."));
    // An empty name is worded "Your phone" in this sentence, while the list of paired phones shows
    // "Phone" for the same record.
    EXPECT_EQ(pairingTexts::pairedText(""),
              utf8("\xE2\x80\x9C"
                   "Your phone\xE2\x80\x9D is paired. Tap Listen on the phone."));
}

TEST(QrView, EncodesTheTextOnceAndDrawsAQuietZone)
{
    QrView view;
    // The white square takes the shorter side, 100, and is centred in the width of 200, so it
    // starts at x = 50.
    view.setSize(200, 100);
    {
        brovanelle::test::RecordingContext context;
        juce::Graphics g(context);
        view.paint(g);
        ASSERT_EQ(context.fills.size(), 1u) << "an empty text draws only the white square";
        EXPECT_TRUE(context.fills[0].path ==
                    brovanelle::test::roundedRectangle({50.0f, 0.0f, 100.0f, 100.0f}, 8.0f));
        EXPECT_EQ(context.fills[0].fill.colour, juce::Colours::white);
    }
    view.setText("HELLO");
    ASSERT_EQ(view.getModuleCount(), 21);
    brovanelle::test::RecordingContext context;
    juce::Graphics g(context);
    view.paint(g);
    ASSERT_GT(context.fills.size(), 1u);
    const auto dark = context.fills[1].path.getBounds();
    // 21 modules and a quiet zone of 3 on either side make 27 across, so a module is about 3.7
    // wide and the first dark one starts near x = 61.1.
    const float module = 100.0f / 27.0f;
    EXPECT_NEAR(dark.getX(), 50.0f + 3 * module, 1e-3f) << "the top-left finder starts after 3 modules";
    EXPECT_NEAR(dark.getY(), 3 * module, 1e-3f);
    // A dark module is drawn half a unit wider than its cell, so neighbours overlap instead of
    // just touching.
    EXPECT_NEAR(dark.getWidth(), module + 0.5f, 1e-3f);
    EXPECT_EQ(context.fills[1].fill.colour, juce::Colours::black);

    // 8000 bytes exceed what the largest QR code holds. The count of 0 also shows that the code
    // for "HELLO" is dropped and does not stay on view under a text it does not encode.
    view.setText(std::string(8000, 'x'));
    EXPECT_EQ(view.getModuleCount(), 0) << "too long for any QR code";
    view.setText({});
    EXPECT_EQ(view.getModuleCount(), 0);
}

// The editor as far as the panel needs it: the look, the panel on top of everything at the editor's
// pairing size, and the deletion posted when the panel asks to be closed.
class PairingPanelTest : public ::testing::Test
{
protected:
    PairingPanelTest() : processor(brovanelle::test::makeProcessor(false))
    {
        processor->setCustomName(brovanelle::test::uniqueName("Panel test"));
        editor.setLookAndFeel(&look);
        editor.setSize(420, 600);
    }

    // The panel goes first because it refers to the processor and is a child of the editor. The
    // look is detached while it still exists, and sharing stops before the members, the user
    // folder among them, are destroyed.
    ~PairingPanelTest() override
    {
        panel.reset();
        editor.setLookAndFeel(nullptr);
        processor->stopSharing();
    }

    // As the editor's openPairingPanel: start sharing and open the window, then the panel.
    void openWithSharing()
    {
        processor->openPairing();
        // A failed assertion leaves only this helper, not the test. The panel then stays null, and
        // the refreshUntil that follows in the tests returns false at once.
        ASSERT_TRUE(processor->sharing.load());
        createPanel();
    }

    void createPanel()
    {
        panel = std::make_unique<PairingPanel>(*processor);
        panel->onClose = [this]
        {
            ++closeRequests;
            closeRequestedAt = std::chrono::steady_clock::now();
            // The panel calls onClose from its own code, so resetting it right here would destroy
            // the object, and this callback with it, while both are still running. The posted call
            // runs once that code has returned.
            juce::MessageManager::callAsync([this] { panel.reset(); });
        };
        editor.addAndMakeVisible(*panel);
        panel->setBounds(editor.getLocalBounds());
    }

    // Refreshes the panel (more often than the editor's 198 ms) until the condition holds; false when
    // it did not in time, or the panel was closed meanwhile.
    bool refreshUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            // This test comes first because the conditions look up labels inside the panel and
            // must not run once it is gone.
            if (panel == nullptr)
                return false;
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            panel->refresh();
            // Messages run for at most 20 ms between two refreshes, and one of them may delete the
            // panel, so the condition here checks for null before it calls done again.
            runMessagesUntil([&] { return panel == nullptr || done(); }, 20ms);
        }
    }

    // The lookups are dereferenced unchecked: call these helpers only while the panel exists, and
    // with an id it really has.
    juce::Label& label(const char* id) { return *findChild<juce::Label>(*panel, id); }
    juce::String text(const char* id) { return label(id).getText(); }
    juce::TextButton& button(const char* id) { return *findChild<juce::TextButton>(*panel, id); }
    // Names and Forget buttons come in child order, so equal indices belong to the same row. The
    // tests fetch both lists anew after a refresh instead of keeping the pointers.
    std::vector<juce::Label*> rowNames() { return findChildren<juce::Label>(*panel, "pairedName"); }
    std::vector<juce::TextButton*> forgetButtons()
    {
        return findChildren<juce::TextButton>(*panel, "forget");
    }

    // A lone dash stands in the code's place while there is no code to show.
    bool codeShown() { return text("code") != utf8("\xE2\x80\x94"); }
    bool paired() { return text("title") == utf8("\xE2\x9C\x93 Paired"); }

    void click(juce::Button& target)
    {
        target.triggerClick(); // delivered as a message, like a real click
        // By the time this returns, the click's handler has run and so has what it posted. After a
        // click on Done that includes the panel's deletion, so the target must not be used again.
        brovanelle::test::runPendingMessages();
    }

    // Pairs a phone by the QR code's URI while the engine's window is open, once the server listens;
    // sharing must run. Each token works once: a later phone waits for the next URI.
    void pairByQr(SimulatedPhone& phone)
    {
        std::optional<brovanelle::StreamServer::Status> status;
        ASSERT_TRUE(brovanelle::test::eventually(
            [&]
            {
                // The status is kept from the poll that met the condition, so the port and the URI
                // belong to the same moment.
                status = processor->getStatus();
                return status->pairing.open && status->port != 0 && status->pairing.qrText != usedQrText;
            },
            5s, 5ms));
        // Remembering the URI lets pairByQr be called twice in a row: the second call polls until
        // the engine offers a different one.
        usedQrText = status->pairing.qrText;
        const auto uri = brovanelle::test::parsePairingUri(status->pairing.qrText);
        ASSERT_TRUE(uri);
        // The fingerprint from the URI goes into the connection here, while a phone pairing by
        // code connects without one.
        ASSERT_TRUE(phone.connect(uri->port, &uri->fingerprint));
        ASSERT_TRUE(phone.hello());
        ASSERT_EQ(phone.pairByToken(uri->token).kind, PairOutcome::paired);
        phone.disconnect();
    }

    // Asks to pair by the code the panel shows, which it puts in `used`; the phone then waits for the
    // user's answer.
    void requestByCode(SimulatedPhone& phone, std::string* used = nullptr)
    {
        // The connection is left open on return, since the answer to Pair or Deny arrives over it
        // and waitForPairOutcome reads it later.
        const auto status = processor->getStatus();
        ASSERT_TRUE(status.pairing.open);
        ASSERT_TRUE(phone.connect(status.port));
        ASSERT_TRUE(phone.hello());
        ASSERT_EQ(phone.pairByCode(status.pairing.code).kind, PairOutcome::pending);
        if (used != nullptr)
            *used = status.pairing.code;
    }

    // Samples a few pixels of a snapshot of the panel (at twice its size) against the palette: the
    // background, Done dark and outlined, the QR code's white square, and while a phone waits its card,
    // Pair in the accent colour without an outline and Deny dark and outlined.
    void expectPanelPainted(const juce::Image& shot, const char* what)
    {
        using brovanelle::test::over;
        using brovanelle::test::pixelIs;
        // The sample points are in the panel's own units. They sit a few units inside an edge,
        // where a button has its fill but neither its outline nor its centred text.
        EXPECT_TRUE(pixelIs(shot, {4.0f, 4.0f}, palette::background)) << what << ": background";
        const auto done = button("done").getBounds().toFloat();
        EXPECT_TRUE(pixelIs(shot, {done.getX() + 8.0f, done.getCentreY()}, palette::surface))
            << what << ": Done";
        // The outline is expected as the hairline colour laid over what is behind it: the
        // background for Done, the card's surface for Deny.
        EXPECT_TRUE(
            pixelIs(shot, {done.getX(), done.getCentreY()}, over(palette::hairline, palette::background)))
            << what << ": Done's outline";
        const auto qr = findChild<QrView>(*panel, "qr")->getBounds().toFloat();
        const float side = std::min(qr.getWidth(), qr.getHeight());
        // The square is centred in the view, so half its side up from the centre is its top edge,
        // and 3 units below that is still above the first modules.
        EXPECT_TRUE(
            pixelIs(shot, {qr.getCentreX(), qr.getCentreY() - side * 0.5f + 3.0f}, juce::Colours::white))
            << what << ": the QR code's quiet zone";
        // Without a waiting phone there is no card, so the samples below apply only to the
        // snapshots that show a request.
        if (!label("request").isVisible())
            return;
        const auto request = label("request").getBounds().toFloat();
        EXPECT_TRUE(pixelIs(shot, {request.getX() - 5.0f, request.getCentreY()}, palette::surface))
            << what << ": the request's card";
        const auto pair = button("pair").getBounds().toFloat();
        EXPECT_TRUE(pixelIs(shot, {pair.getX() + 10.0f, pair.getCentreY()}, palette::accent))
            << what << ": Pair";
        EXPECT_TRUE(pixelIs(shot, {pair.getX(), pair.getCentreY()}, palette::surface))
            << what << ": Pair has no outline";
        const auto deny = button("deny").getBounds().toFloat();
        EXPECT_TRUE(pixelIs(shot, {deny.getX() + 10.0f, deny.getCentreY()}, palette::surface))
            << what << ": Deny";
        EXPECT_TRUE(
            pixelIs(shot, {deny.getX(), deny.getCentreY()}, over(palette::hairline, palette::surface)))
            << what << ": Deny's outline";
    }

    // The folder is declared before the processor, so it is in place before the processor is made
    // and outlives it. Moving it down would let the processor start or end outside the private
    // folder.
    brovanelle::test::ScopedUserFolder folder;
    std::unique_ptr<BrovanelleProcessor> processor;
    BrovanelleLook look;
    juce::Component editor;
    std::unique_ptr<PairingPanel> panel;
    int closeRequests = 0;
    std::chrono::steady_clock::time_point closeRequestedAt;
    std::string usedQrText;
};

TEST_F(PairingPanelTest, QrPairingShowsPairedAndClosesAfterAMoment)
{
    openWithSharing();
    // The engine may not have opened the window yet when the panel's first refresh runs.
    ASSERT_TRUE(refreshUntil([&] { return codeShown(); }));
    const auto status = processor->getStatus();
    EXPECT_EQ(text("code"), pairingTexts::codeText(status.pairing.code));
    // The second prefix covers 4:50 to 4:59, which leaves a slow run about ten seconds between
    // opening the window and reading the label.
    EXPECT_TRUE(text("expiry").startsWith("Expires in 5:00") || text("expiry").startsWith("Expires in 4:5"))
        << text("expiry");
    EXPECT_EQ(text("title"), "Pair a phone");
    EXPECT_TRUE(label("noneYet").isVisible());
    EXPECT_FALSE(label("request").isVisible());
    // The code gets what the fixed parts leave of the height of 600: 600 - 32 - 68 - 26 - 24 - 76
    // = 374, where 26 is the single line saying that no phone is paired yet.
    EXPECT_EQ(findChild<QrView>(*panel, "qr")->getBounds(), juce::Rectangle<int>(20, 84, 380, 374));

    const auto snapshot = brovanelle::test::saveSnapshot(*panel, "pairing-qr");
    ASSERT_FALSE(snapshot.empty());
    // The snapshot is read back by zbarimg, which ends its output with a line break, hence the one
    // added to the expected text. The quotes keep a path with spaces in one piece.
    EXPECT_EQ(brovanelle::test::runCommand("zbarimg --raw -q '" + snapshot + "'"),
              status.pairing.qrText + "\n")
        << "a QR reader gives back the pairing URI";

    SimulatedPhone phone("Kitchen phone");
    pairByQr(phone);
    ASSERT_TRUE(refreshUntil([&] { return paired(); }));
    // Taken only after a refresh has shown the pairing, so it lies a little late and makes the
    // measured wait shorter, never longer.
    const auto noticedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(label("title").findColour(juce::Label::textColourId), palette::accent);
    EXPECT_EQ(text("instructions"), utf8("\xE2\x80\x9C"
                                         "Kitchen phone\xE2\x80\x9D is paired. Tap Listen on the phone."));
    EXPECT_EQ(closeRequests, 0);
    const auto pairedShot = brovanelle::test::snapshotImage(*panel, "pairing-paired");
    expectPanelPainted(pairedShot, "paired");
    EXPECT_TRUE(
        brovanelle::test::areaShows(pairedShot, label("title").getBounds().toFloat(), palette::accent, 30))
        << "the paired title in the accent colour";

    // The panel becomes null only through the posted deletion, so this waits for the whole way
    // from the panel's timer through onClose to the reset.
    ASSERT_TRUE(runMessagesUntil([&] { return panel == nullptr; }, 5000ms));
    EXPECT_EQ(closeRequests, 1);
    // JUCE's timer may fire up to one pass of its timer thread early; never at once.
    EXPECT_GE(closeRequestedAt - noticedAt, 900ms) << "the paired line stays about 1200 ms";
    EXPECT_TRUE(brovanelle::test::eventually([&] { return !processor->getStatus().pairing.open; }, 5s, 5ms))
        << "closing after the pairing closes the engine's window";
}

TEST_F(PairingPanelTest, CodePairingShowsTheRequestAndItsCheckCodeAndPairReachesTheEngine)
{
    openWithSharing();
    ASSERT_TRUE(refreshUntil([&] { return codeShown(); }));
    SimulatedPhone phone("Anna\xE2\x80\x99s iPhone");
    requestByCode(phone);

    ASSERT_TRUE(refreshUntil([&] { return label("request").isVisible(); }));
    const auto sas = processor->getStatus().pairing.sas;
    ASSERT_EQ(sas.size(), 4u);
    EXPECT_EQ(text("request"), utf8("\xE2\x80\x9C"
                                    "Anna\xE2\x80\x99s iPhone\xE2\x80\x9D wants to pair.\nPair only if the "
                                    "phone shows ") +
                                   sas + ".");
    EXPECT_TRUE(button("pair").isVisible());
    EXPECT_TRUE(button("deny").isVisible());
    // The request's card takes 84 from the QR code's height, 374 - 84 = 290, and the rest of the
    // layout keeps its sizes.
    EXPECT_EQ(findChild<QrView>(*panel, "qr")->getHeight(), 290);
    expectPanelPainted(brovanelle::test::snapshotImage(*panel, "pairing-request"), "request");

    click(button("pair"));
    // The outcome is read on the phone's side, which shows that the click went through the engine
    // and did not just change the panel.
    EXPECT_EQ(phone.waitForPairOutcome().kind, PairOutcome::paired);
    ASSERT_TRUE(refreshUntil([&] { return paired(); }));
    EXPECT_EQ(text("instructions"),
              utf8("\xE2\x80\x9C"
                   "Anna\xE2\x80\x99s iPhone\xE2\x80\x9D is paired. Tap Listen on the phone."));
}

TEST_F(PairingPanelTest, TwoPhonesWaitingAreShownOneAfterTheOther)
{
    openWithSharing();
    ASSERT_TRUE(refreshUntil([&] { return codeShown(); }));
    SimulatedPhone first("First phone");
    SimulatedPhone second("Second phone");
    std::string used;
    requestByCode(first, &used);
    // Each code works once: the second phone takes the next one.
    ASSERT_TRUE(
        brovanelle::test::eventually([&] { return processor->getStatus().pairing.code != used; }, 5s, 5ms));
    requestByCode(second);

    ASSERT_TRUE(refreshUntil([&] { return label("request").isVisible(); }));
    EXPECT_TRUE(text("request").startsWith(utf8("\xE2\x80\x9C"
                                                "First phone\xE2\x80\x9D")));
    click(button("deny"));
    const auto refused = first.waitForPairOutcome();
    EXPECT_EQ(refused.kind, PairOutcome::rejected);

    // Waiting for the name and not just for a visible card matters here, because a card still
    // showing the first phone would satisfy the weaker condition.
    ASSERT_TRUE(refreshUntil(
        [&]
        {
            return text("request").startsWith(utf8("\xE2\x80\x9C"
                                                   "Second phone"));
        }));
    EXPECT_EQ(text("title"), "Pair a phone") << "a denied phone did not pair";
    click(button("pair"));
    EXPECT_EQ(second.waitForPairOutcome().kind, PairOutcome::paired);
    ASSERT_TRUE(refreshUntil([&] { return paired(); }));
    EXPECT_TRUE(text("instructions").contains("Second phone"));
}

TEST_F(PairingPanelTest, RequestCardKeepsTheCheckCodeInSightWhateverThePhoneIsCalled)
{
    openWithSharing();
    ASSERT_TRUE(refreshUntil([&] { return codeShown(); }));
    // 64 bytes, the longest name a phone may send: a line break and a fake check line, then padding.
    std::string name = "Bob\n\xE2\x80\x9D wants to pair. Pair only if the phone shows 0000.";
    // The text so far takes 57 bytes, the closing quote counting as three, so seven letters fill
    // it up to 64. It must not grow beyond 64, as the unsigned subtraction would wrap to a huge
    // count.
    name += std::string(64 - name.size(), 'W');
    SimulatedPhone phone(name);
    requestByCode(phone);

    ASSERT_TRUE(refreshUntil([&] { return label("request").isVisible(); }));
    const auto sas = processor->getStatus().pairing.sas;
    const auto lines = juce::StringArray::fromLines(text("request"));
    ASSERT_EQ(lines.size(), 2) << text("request");
    EXPECT_TRUE(lines[0].startsWith(utf8("\xE2\x80\x9C"
                                         "Bob\xEF\xBF\xBD")));
    EXPECT_TRUE(lines[0].endsWith(utf8("\xE2\x80\xA6\xE2\x80\x9D wants to pair.")));
    auto& request = label("request");
    // A label draws its text inside its border, so the line has to fit the width without it.
    const auto area = request.getBorderSize().subtractedFrom(request.getLocalBounds());
    EXPECT_LT(request.getFont().getStringWidthFloat(lines[0]), static_cast<float>(area.getWidth()));
    EXPECT_EQ(lines[1], "Pair only if the phone shows " + juce::String(sas) + ".");
    expectPanelPainted(brovanelle::test::snapshotImage(*panel, "pairing-request-long-name"), "long name");
    click(button("deny"));
    EXPECT_EQ(phone.waitForPairOutcome().kind, PairOutcome::rejected);
}

TEST_F(PairingPanelTest, ListsPairedPhonesAndForgettingTheLastShowsNoneYet)
{
    // Both phones pair before any panel exists, and the window is closed again, so the panel
    // opened below meets them as old entries.
    ASSERT_TRUE(processor->startSharing());
    processor->openPairing();
    SimulatedPhone unnamed("");
    SimulatedPhone anna("Anna");
    pairByQr(unnamed);
    pairByQr(anna);
    processor->closePairing();

    openWithSharing();
    ASSERT_TRUE(refreshUntil([&] { return rowNames().size() == 2 && codeShown(); }));
    EXPECT_EQ(rowNames()[0]->getText(), "Phone") << "a phone without a name";
    EXPECT_EQ(rowNames()[1]->getText(), "Anna");
    EXPECT_FALSE(label("noneYet").isVisible());
    EXPECT_EQ(text("title"), "Pair a phone") << "phones paired before the panel opened are not new";
    const auto listShot = brovanelle::test::snapshotImage(*panel, "pairing-list");
    expectPanelPainted(listShot, "list");
    for (auto* forget : forgetButtons())
    {
        const auto area = forget->getBounds().toFloat();
        EXPECT_TRUE(
            brovanelle::test::pixelIs(listShot, {area.getX() + 6.0f, area.getCentreY()}, palette::surface));
        EXPECT_TRUE(brovanelle::test::areaShows(listShot, area, juce::Colour(0xFFFF4500), 30))
            << "Forget's text";
    }
    for (auto* name : rowNames())
        EXPECT_TRUE(brovanelle::test::areaShows(listShot, name->getBounds().toFloat(), palette::text, 30))
            << name->getText();

    ASSERT_EQ(forgetButtons().size(), 2u);
    // Removing the first of two rows and finding Anna left shows that a button forgets the phone
    // of its own row.
    click(*forgetButtons()[0]);
    ASSERT_TRUE(refreshUntil([&] { return rowNames().size() == 1; }));
    EXPECT_EQ(rowNames()[0]->getText(), "Anna");

    ASSERT_EQ(forgetButtons().size(), 1u);
    click(*forgetButtons()[0]);
    // The engine forgets on its own thread; the next refresh after that must show the empty list.
    ASSERT_TRUE(brovanelle::test::eventually([&] { return processor->getPairedDevices().empty(); }, 5s, 5ms));
    // A single refresh has to be enough, since the engine's list is known to be empty by now.
    panel->refresh();
    EXPECT_TRUE(rowNames().empty());
    EXPECT_TRUE(label("noneYet").isVisible());
    EXPECT_EQ(text("title"), "Pair a phone");
}

TEST_F(PairingPanelTest, WithoutAServerShowsPairingClosedAndForgetsInTheStore)
{
    ASSERT_TRUE(processor->startSharing());
    processor->openPairing();
    SimulatedPhone phone("Studio phone");
    pairByQr(phone);
    // The pairing must survive the end of sharing, because from here on the panel can read it only
    // from the store.
    processor->stopSharing();

    createPanel();
    // No refresh comes between createPanel and these checks, so the panel has to show the closed
    // state from the start.
    EXPECT_EQ(text("code"), utf8("\xE2\x80\x94"));
    EXPECT_EQ(text("expiry"), "Pairing closed. Close and click Pair phone again.");
    EXPECT_EQ(findChild<QrView>(*panel, "qr")->getModuleCount(), 0);
    ASSERT_EQ(rowNames().size(), 1u);
    EXPECT_EQ(rowNames()[0]->getText(), "Studio phone");

    ASSERT_EQ(forgetButtons().size(), 1u);
    click(*forgetButtons()[0]);
    // Without an engine thread in between, the click has already changed the store when it
    // returns, so no waiting is needed here.
    panel->refresh();
    EXPECT_TRUE(rowNames().empty());
    EXPECT_TRUE(label("noneYet").isVisible());
    // A newly made store reads the default path itself, which shows that the phone is gone from
    // the stored data and not only from the panel's list.
    EXPECT_TRUE(brovanelle::PairingStore(brovanelle::PairingStore::defaultPath()).devices().empty());

    click(button("done"));
    EXPECT_EQ(closeRequests, 1);
}

// Phones written into the store as another instance would, with pairing times from a clock that was
// set elsewhere.
class PairingPanelStoreTest : public PairingPanelTest
{
protected:
    PairingPanelStoreTest()
    {
        std::string error;
        // EXPECT is used because gtest's ASSERT macros return from the function and so cannot
        // stand in a constructor.
        EXPECT_TRUE(store.ensureIdentity(&error)) << error;
    }

    // One byte fills both the id and the key, so the same idByte means the same phone: adding it
    // again renews its record, and another byte adds a second phone.
    void addPhone(std::uint8_t idByte, const char* name, std::int64_t pairedAt)
    {
        brovanelle::PairedDevice device;
        device.id.fill(idByte);
        device.name = name;
        device.key.fill(idByte);
        device.pairedAt = pairedAt;
        std::string error;
        ASSERT_TRUE(store.addDevice(device, &error)) << error;
    }

    // Read once per test, so all pairing times in a test are offsets from the same moment.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    brovanelle::PairingStore store{brovanelle::PairingStore::defaultPath()};
};

TEST_F(PairingPanelStoreTest, PhonePairedBeforeOpeningWithAClockAheadIsNotNew)
{
    // The time lies an hour after the panel opens, so a rule that called every later pairing new
    // would wrongly announce this phone, on the first refresh or a following one.
    addPhone(1, "Ahead", now + 3600);
    createPanel();
    for (int i = 0; i < 6; ++i)
        panel->refresh();
    EXPECT_EQ(text("title"), "Pair a phone");
    EXPECT_EQ(rowNames().size(), 1u);
}

TEST_F(PairingPanelStoreTest, PhonePairedWhileOpenWithAClockBehindIsNew)
{
    addPhone(1, "Earlier", now - 86400);
    createPanel();
    panel->refresh();
    EXPECT_EQ(text("title"), "Pair a phone");

    // This phone appears while the panel is open but carries a time 30 days back, older even than
    // the phone already listed. What makes it new is its absence when the panel opened, not its
    // date.
    addPhone(2, "Behind", now - 86400 * 30);
    panel->refresh();
    EXPECT_TRUE(paired());
    EXPECT_EQ(text("instructions"), utf8("\xE2\x80\x9C"
                                         "Behind\xE2\x80\x9D is paired. Tap Listen on the phone."));
}

TEST_F(PairingPanelStoreTest, RenewedPairingOfAKnownPhoneIsNew)
{
    addPhone(1, "", now - 86400);
    createPanel();
    panel->refresh();
    EXPECT_EQ(text("title"), "Pair a phone");

    // The id is already known and the number of phones stays at one; only the pairing time moves,
    // by 400 seconds. Comparing ids alone would miss it, and both times still lie about a day
    // before the panel opened.
    addPhone(1, "", now - 86000); // the same phone paired again
    panel->refresh();
    EXPECT_TRUE(paired());
    EXPECT_EQ(text("instructions"), utf8("\xE2\x80\x9C"
                                         "Your phone\xE2\x80\x9D is paired. Tap Listen on the phone."));
}

TEST_F(PairingPanelTest, DoneClosesTheWindowAndAsksToBeClosed)
{
    openWithSharing();
    ASSERT_TRUE(refreshUntil([&] { return codeShown(); }));
    click(button("done"));
    // The request to close comes with the click itself, while the engine closes its window in its
    // own time, which is why the next check polls.
    EXPECT_EQ(closeRequests, 1);
    EXPECT_TRUE(brovanelle::test::eventually([&] { return !processor->getStatus().pairing.open; }, 5s, 5ms));
}

TEST_F(PairingPanelStoreTest, SlicesNeverGoNegativeAndTheQrCodeShrinksFirst)
{
    for (int phone = 1; phone <= 3; ++phone)
        addPhone(static_cast<std::uint8_t>(phone), "Phone", now - 1000);
    createPanel();
    const struct
    {
        int height;
        int qrHeight;
    } cases[] = {{600, 600 - 32 - 68 - 3 * 26 - 24 - 76}, {260, 0}, {120, 0}, {10, 0}};
    // Three rows leave 600 - 32 - 68 - 78 - 24 - 76 = 322 for the code. Everything but the code
    // needs 278, so at 260 it has no height left, and at 120 and 10 the other parts have to give
    // way too. The same panel is resized each time, so a height kept from an earlier case would
    // show up.
    for (const auto& c : cases)
    {
        panel->setBounds(0, 0, 420, c.height);
        EXPECT_EQ(findChild<QrView>(*panel, "qr")->getHeight(), c.qrHeight) << c.height;
        // The slices lie one under the other in the layout's order, even those left with no height (a
        // slice that went below nothing would land above its place), inside the panel's width and never
        // below its inner area, and no two shown ones meet.
        const char* order[] = {"title", "instructions", "qr", "noCamera", "code", "expiry", "pairedCaption"};
        juce::Component* above = nullptr;
        for (const char* id : order)
        {
            auto* slice = findChild<juce::Component>(*panel, id);
            ASSERT_NE(slice, nullptr) << id;
            if (above != nullptr)
            {
                EXPECT_GE(slice->getY(), above->getBottom())
                    << c.height << ": " << id << " above " << above->getComponentID();
            }
            above = slice;
        }
        // The chain goes on from the caption, the last slice in the order above, so the first row
        // is checked against it and each further row against the one before.
        for (auto* row : findChildren<juce::Component>(*panel, "pairedName"))
        {
            EXPECT_GE(row->getY(), above->getBottom()) << c.height << ": a row above its caption or row";
            above = row;
        }
        // The fixed margins take 32 of the height, more than the whole panel at height 10.
        // Children without height then lie at the margin, below the panel's own edge, so the room
        // is never taken as lower than 32.
        const juce::Rectangle<int> room(0, 0, 420, std::max(c.height, 32));
        for (auto* child : panel->getChildren())
        {
            EXPECT_TRUE(room.contains(child->getBounds()))
                << c.height << ": " << child->getComponentID() << " at " << child->getBounds().toString();
            for (auto* other : panel->getChildren())
            {
                // Hidden children may share a place with shown ones, such as the line for an empty
                // list and the rows that replace it, so only pairs visible together must keep
                // apart.
                if (other == child || !child->isVisible() || !other->isVisible())
                    continue;
                EXPECT_FALSE(child->getBounds().intersects(other->getBounds()))
                    << c.height << ": " << child->getComponentID() << " meets " << other->getComponentID();
            }
        }
    }
}

} // namespace
