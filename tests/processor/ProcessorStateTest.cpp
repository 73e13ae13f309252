/*
 * Checks what the processor saves, what it calls itself and how it answers while no server runs,
 * all without sound or a phone. The state tests work on raw bytes: stateOf() takes a block from
 * one processor, blockWithText() builds one by hand, and setStateInformation() loads either into
 * another. The name tests run tables of inputs through setCustomName(), composeDefaultName() and
 * hostNameForDescription(). Tests that use the pairing store make a ScopedUserFolder first, so
 * that the default path lies in a temporary folder, and two of them put a folder where the store
 * file belongs to make the engine fail.
 */
#include "processor/BrovanelleProcessor.h"

#include "engine/store/PairingStore.h"
#include "tests/processor/ProcessorFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace
{
// The middle dot, two bytes in UTF-8. It goes through fromUTF8 because juce::String expects plain
// ASCII when made from a char pointer.
const juce::String dot = juce::String::fromUTF8("\xc2\xb7");

using brovanelle::test::layoutOf;
using brovanelle::test::makeProcessor;
using brovanelle::test::ScopedUserFolder;

juce::MemoryBlock stateOf(BrovanelleProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

// Builds the block as JUCE lays it out: marker, length, text, closing zero, with both numbers
// little-endian. The length written here counts the zero too, so a text of 30 bytes gives a length
// of 31 and a block of 39 bytes. The text is not checked, which lets the tests pass in broken XML.
juce::MemoryBlock blockWithText(const std::string& xml)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out(block, false);
    out.writeInt(0x21324356);
    out.writeInt(static_cast<int>(xml.size() + 1));
    out.write(xml.data(), xml.size());
    out.writeByte(0);
    return block;
}

} // namespace

TEST(ProcessorState, blockIsJuceBinaryXmlWithBothProperties)
{
    auto processor = makeProcessor(false);
    processor->setCustomName("Mix A");
    const auto block = stateOf(*processor);
    const auto* bytes = static_cast<const std::uint8_t*>(block.getData());
    ASSERT_GT(block.getSize(), 9u);
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes), 0x21324356u);
    // Four bytes of marker, four of length and the closing zero are not text, 9 in all. The size
    // check above keeps this subtraction from wrapping round.
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 4), block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);
    const std::string text(reinterpret_cast<const char*>(bytes + 8), block.getSize() - 9);
    // The exact text is compared, so a renamed property or root fails here before it makes saved
    // sessions unreadable. The source is 1 although nothing set it: that is where a plugin starts,
    // while a standalone processor starts at 0.
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?> "
                    "<Brovanelle customName=\"Mix A\" standaloneSource=\"1\"/>");
}

TEST(ProcessorState, roundTripsIntoAFreshProcessor)
{
    // One name with two-byte and three-byte UTF-8 characters, and with the marks that XML has to
    // escape.
    const auto name =
        juce::String::fromUTF8("Caf\xc3\xa9 \xc2\xb7 B\xc3\xbchne \xe6\x9d\xb1\xe4\xba\xac <&\">");
    auto first = makeProcessor(true);
    first->setCustomName(name);
    first->standaloneSource = 1;
    const auto block = stateOf(*first);

    auto second = makeProcessor(true);
    // Shows that the 1 found after loading came from the block and was not there from the start.
    EXPECT_EQ(second->standaloneSource.load(), 0);
    second->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    EXPECT_EQ(second->getCustomName(), name);
    EXPECT_EQ(second->standaloneSource.load(), 1);
    // Saving again must give the same bytes, so nothing is lost or changed on the way in.
    EXPECT_EQ(stateOf(*second), block);
}

TEST(ProcessorState, eachPropertyIsOptional)
{
    auto onlyName = makeProcessor(true);
    // The spaces show that a loaded name is trimmed in the same way as one given to setCustomName.
    const auto nameBlock = blockWithText("<Brovanelle customName=\"  Only  \"/>");
    onlyName->setStateInformation(nameBlock.getData(), static_cast<int>(nameBlock.getSize()));
    EXPECT_EQ(onlyName->getCustomName(), juce::String("Only"));
    EXPECT_EQ(onlyName->standaloneSource.load(), 0);

    auto onlySource = makeProcessor(true);
    // Set beforehand, because a missing customName has to leave the present name alone and not
    // clear it.
    onlySource->setCustomName("Kept");
    const auto sourceBlock = blockWithText("<Brovanelle standaloneSource=\"1\"/>");
    onlySource->setStateInformation(sourceBlock.getData(), static_cast<int>(sourceBlock.getSize()));
    EXPECT_EQ(onlySource->getCustomName(), juce::String("Kept"));
    EXPECT_EQ(onlySource->standaloneSource.load(), 1);
}

TEST(ProcessorState, malformedBlocksChangeNothing)
{
    auto good = blockWithText("<Brovanelle customName=\"New\" standaloneSource=\"1\"/>");
    // The damaged blocks are copies of a good one with a single change, so a failing case points
    // at one check in the reader.
    auto wrongMagic = good;
    // Flips the lowest bit of the first byte, 0x56 to 0x57, which is enough to spoil the marker.
    static_cast<char*>(wrongMagic.getData())[0] ^= 1;
    auto zeroLength = good;
    // Seen as 32-bit words, word 0 is the marker and word 1, bytes 4 to 7, the length.
    static_cast<std::uint32_t*>(zeroLength.getData())[1] = 0;
    auto negativeLength = good;
    // Read as a signed 32-bit number this is -2147483648, so a reader that tests just for zero
    // would let it through.
    static_cast<std::uint32_t*>(negativeLength.getData())[1] = 0x80000000u;
    // Marker and length with no text behind them: the longest block that still has nothing to
    // parse.
    juce::MemoryBlock tooShort(good.getData(), 8);

    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
    };
    // The one under another root is well-formed and carries both properties, so it is the tag name
    // alone that must turn it away.
    const Case cases[] = {
        {"empty", juce::MemoryBlock()},
        {"eight bytes", tooShort},
        {"wrong magic", wrongMagic},
        {"zero length", zeroLength},
        {"negative length", negativeLength},
        {"bad XML", blockWithText("<Brovanelle customName=\"New/>")},
        {"unquoted attribute", blockWithText("<Brovanelle customName=New/>")},
        {"another root", blockWithText("<Other customName=\"New\" standaloneSource=\"1\"/>")},
        {"not XML", blockWithText("customName=New")},
    };
    for (const auto& c : cases)
    {
        // A new processor for each case, so that a change made by one block cannot hide in the
        // next. "Old" and 0 differ from the "New" and 1 in the blocks, which makes a partial load
        // visible.
        auto processor = makeProcessor(true);
        processor->setCustomName("Old");
        processor->setStateInformation(c.block.getData(), static_cast<int>(c.block.getSize()));
        EXPECT_EQ(processor->getCustomName(), juce::String("Old")) << c.what;
        EXPECT_EQ(processor->standaloneSource.load(), 0) << c.what;
    }
}

TEST(ProcessorNames, customNameIsTrimmedAndCut)
{
    const juce::String seventy = juce::String::repeatedString("abcdefghij", 7);
    struct Case
    {
        juce::String given;
        juce::String stored;
    };
    // The limit of 60 counts characters, not bytes: 61 times é is 122 bytes and is cut to 60
    // characters, which are 120 bytes. A name of nothing but spaces is stored as empty.
    const Case cases[] = {
        {"  Mix A  ", "Mix A"},
        {seventy, seventy.substring(0, 60)},
        {"   ", ""},
        {juce::String::repeatedString(juce::String::fromUTF8("\xc3\xa9"), 61),
         juce::String::repeatedString(juce::String::fromUTF8("\xc3\xa9"), 60)},
    };
    auto processor = makeProcessor(false);
    for (const auto& c : cases)
    {
        processor->setCustomName(c.given);
        EXPECT_EQ(processor->getCustomName(), c.stored) << c.given;
    }
    // An empty custom name means that none is set, so the display name falls back to the default
    // one.
    processor->setCustomName("   ");
    EXPECT_EQ(processor->getDisplayName(), processor->getDefaultName());
    processor->setCustomName("Mine");
    EXPECT_EQ(processor->getDisplayName(), juce::String("Mine"));
}

TEST(ProcessorNames, defaultNameJoinsItsParts)
{
    const juce::String longTrack = juce::String::repeatedString("Drums ", 15);
    struct Case
    {
        bool standalone;
        int source;
        juce::String inputDevice, host, track, computer, expected;
    };
    // A standalone name is the source and the computer, with "Brovanelle" for an input without a
    // name; an empty computer name still leaves the separator. A plugin joins host and track, and
    // the computer stands in when there is no track but a host, or neither. In the last row
    // "REAPER · " takes 9 characters and the track 90, so 51 of the track's remain after the cut
    // to 60.
    const Case cases[] = {
        {true, 0, "", "", "", "STUDIO", "PC audio " + dot + " STUDIO"},
        {true, 1, "USB Interface", "", "", "STUDIO", "USB Interface " + dot + " STUDIO"},
        {true, 1, "", "", "", "STUDIO", "Brovanelle " + dot + " STUDIO"},
        {true, 0, "", "", "", "", "PC audio " + dot + " "},
        {false, 1, "", "REAPER", "Drums", "STUDIO", "REAPER " + dot + " Drums"},
        {false, 1, "", "", "Drums", "STUDIO", "Drums"},
        {false, 1, "", "Cubase", "", "STUDIO", "Cubase " + dot + " STUDIO"},
        {false, 1, "", "", "", "STUDIO", "STUDIO"},
        {false, 1, "", "REAPER", longTrack, "STUDIO", ("REAPER " + dot + " " + longTrack).substring(0, 60)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrovanelleProcessor::composeDefaultName(c.standalone, c.source, c.inputDevice, c.host,
                                                          c.track, c.computer),
                  c.expected)
            << c.expected;
}

TEST(ProcessorNames, hostNamesFollowJuceDescriptions)
{
    // Version numbers and makers' names are dropped, so "Steinberg Cubase 10.5" and "Steinberg
    // Cubase 4" give the same name. "Unknown" gives an empty string, which composeDefaultName then
    // leaves out.
    const std::pair<const char*, const char*> cases[] = {
        {"Ableton Live 6", "Ableton Live"},
        {"Ableton Live 11", "Ableton Live"},
        {"Ableton Live", "Ableton Live"},
        {"Apple GarageBand", "GarageBand"},
        {"Apple Logic", "Logic"},
        {"ProTools", "Pro Tools"},
        {"Bitwig Studio", "Bitwig"},
        {"DigitalPerformer", "Digital Performer"},
        {"FL Studio", "FL Studio"},
        {"Reaper", "REAPER"},
        {"Steinberg Cubase 4", "Cubase"},
        {"Steinberg Cubase 5 Bridged", "Cubase"},
        {"Steinberg Cubase 10.5", "Cubase"},
        {"Steinberg Cubase", "Cubase"},
        {"Steinberg Nuendo 3", "Nuendo"},
        {"Steinberg Nuendo", "Nuendo"},
        {"Studio One", "Studio One"},
        {"Tracktion Waveform", "Tracktion Waveform"},
        {"Unknown", ""},
    };
    for (const auto& [description, name] : cases)
        EXPECT_EQ(BrovanelleProcessor::hostNameForDescription(description), juce::String(name))
            << description;
}

TEST(ProcessorNames, eachKnownHostTypeGetsItsShortName)
{
    // Keyed by JUCE's host type rather than its description, which differs between JUCE versions.
    using Host = juce::PluginHostType;
    const std::pair<Host::HostType, const char*> cases[] = {
        {Host::AbletonLive6, "Ableton Live"},
        {Host::AbletonLive11, "Ableton Live"},
        {Host::AbletonLiveGeneric, "Ableton Live"},
        {Host::AppleGarageBand, "GarageBand"},
        {Host::AppleLogic, "Logic"},
        {Host::AvidProTools, "Pro Tools"},
        {Host::BitwigStudio, "Bitwig"},
        {Host::DigitalPerformer, "Digital Performer"},
        {Host::FruityLoops, "FL Studio"},
        {Host::Reaper, "REAPER"},
        {Host::SteinbergCubase4, "Cubase"},
        {Host::SteinbergCubase5Bridged, "Cubase"},
        {Host::SteinbergCubase8_5, "Cubase"},
        {Host::SteinbergCubase10_5, "Cubase"},
        {Host::SteinbergCubaseGeneric, "Cubase"},
        {Host::SteinbergNuendo5, "Nuendo"},
        {Host::SteinbergNuendoGeneric, "Nuendo"},
        {Host::StudioOne, "Studio One"},
        {Host::UnknownHost, ""},
    };
    for (const auto& [type, name] : cases)
    {
        Host host;
        // Replaces the type JUCE detected for the running program, so getHostDescription() gives
        // the wording of the JUCE version being built with for each type in the table.
        host.type = type;
        EXPECT_EQ(BrovanelleProcessor::hostNameForDescription(host.getHostDescription()), juce::String(name))
            << host.getHostDescription();
    }
}

TEST(ProcessorNames, trackNameComesFromTheHost)
{
    auto processor = makeProcessor(false);
    juce::AudioProcessor::TrackProperties properties;
    properties.name = "  Drums  ";
    processor->updateTrackProperties(properties);
    // No real host here: JUCE describes it as unknown, so the track stands alone.
    EXPECT_EQ(processor->getDefaultName(), juce::String("Drums"));
    // Empty properties have to clear the earlier track; with neither host nor track left, the name
    // is the computer's.
    processor->updateTrackProperties({});
    EXPECT_EQ(processor->getDefaultName(), BrovanelleProcessor::getComputerName());
}

TEST(ProcessorWithoutServer, idleStatusAndNoOps)
{
    auto processor = makeProcessor(false);
    // A wide layout on purpose: the status below still says "Stereo" and 2 channels, so without a
    // server it shows fixed starting values and not the bus.
    ASSERT_TRUE(processor->setBusesLayout(layoutOf(juce::AudioChannelSet::create7point1point4(),
                                                   juce::AudioChannelSet::create7point1point4())));
    processor->prepareToPlay(96000.0, 256);
    processor->respondToPairing(1, true);
    processor->closePairing();
    // Has no server to reach, so getSourceRate() further down still gives the 96000 from
    // prepareToPlay.
    processor->setServerSourceRate(44100.0);

    const auto status = processor->getStatus();
    EXPECT_EQ(status.state, brovanelle::ServerState::idle);
    EXPECT_EQ(status.port, 0);
    // True although nothing is being shared, so this field has to be read together with the state.
    EXPECT_TRUE(status.advertised);
    EXPECT_EQ(status.rttMs, -1.0);
    EXPECT_EQ(status.layoutName, "Stereo");
    EXPECT_EQ(status.channels, 2u);
    EXPECT_FALSE(status.pairing.open);
    EXPECT_FALSE(processor->sharing.load());
    EXPECT_EQ(processor->getSourceRate(), 96000.0);
}

TEST(ProcessorWithoutServer, listsAndForgetsPhonesThroughTheDefaultStore)
{
    ScopedUserFolder folder;
    brovanelle::PairedDevice phone;
    phone.id.fill(0x42);
    phone.key.fill(7);
    phone.name = "Test phone";
    phone.pairedAt = 1700000000;
    {
        // This store lives in a block of its own and is gone before the processor is made, so the
        // phone reaches the processor through the file. The identity is set up before the device
        // is added.
        brovanelle::PairingStore store(brovanelle::PairingStore::defaultPath());
        std::string error;
        ASSERT_TRUE(store.ensureIdentity(&error)) << error;
        ASSERT_TRUE(store.addDevice(phone, &error)) << error;
    }

    auto processor = makeProcessor(false);
    const auto listed = processor->getPairedDevices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Test phone");

    juce::String error;
    EXPECT_TRUE(processor->forgetDevice(phone.id, &error)) << error;
    // Asks for the list anew, which shows that the phone has left the store and not just that the
    // call reported success.
    EXPECT_TRUE(processor->getPairedDevices().empty());
}

TEST(ProcessorWithoutServer, aForgetThatFailedIsReported)
{
    ScopedUserFolder folder;
    // A folder where the store file should be: it can be neither read nor replaced.
    std::filesystem::create_directories(brovanelle::PairingStore::defaultPath());
    auto processor = makeProcessor(false);
    brovanelle::DeviceId id{};
    juce::String error;
    EXPECT_FALSE(processor->forgetDevice(id, &error));
    EXPECT_TRUE(error.isNotEmpty());
    // A store that cannot be read is listed as having no phones, so an empty list alone does not
    // tell the two apart; the error from forgetDevice does.
    EXPECT_TRUE(processor->getPairedDevices().empty());
}

TEST(ProcessorSharing, failedStartLeavesNoServerAndGivesTheEnginesReason)
{
    ScopedUserFolder folder;
    // A folder in the file's place makes the engine's start fail without any need for a port
    // already in use or a missing network.
    std::filesystem::create_directories(brovanelle::PairingStore::defaultPath());
    auto processor = makeProcessor(false);
    juce::String error;
    EXPECT_FALSE(processor->startSharing(&error));
    EXPECT_TRUE(error.isNotEmpty()) << "the engine's reason comes back";
    // The flag has to be false again after the failure, or the processor would claim to share with
    // no server behind it.
    EXPECT_FALSE(processor->sharing.load());
    processor->openPairing(); // starts first, fails again, opens nothing
    EXPECT_FALSE(processor->sharing.load());
    const auto status = processor->getStatus();
    EXPECT_EQ(status.state, brovanelle::ServerState::idle);
    EXPECT_FALSE(status.pairing.open);
}
