// The standalone program's diagnostic log: its line, its file and the size at which it starts afresh.
#include "processor/BrovanelleProcessor.h"

#include "tests/processor/ProcessorFixtures.h"
#include "tests/processor/StandaloneHolder.h"
#include "tests/support/Eventually.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace std::chrono_literals;
using brovanelle::test::FakeInput;
using brovanelle::test::PulseServer;
using brovanelle::test::readText;
using brovanelle::test::ScopedUserFolder;
using brovanelle::test::StandaloneHolder;

namespace
{
std::string logText()
{
    // The path comes from the processor itself rather than being spelled out here; the first test
    // pins where it lies inside the ScopedUserFolder.
    return readText(BrovanelleProcessor::getLogFile().getFullPathName().toStdString());
}

// The lines of the log without their CR LF; a line ended otherwise fails the test.
std::vector<std::string> logLines()
{
    std::vector<std::string> lines;
    const std::string text = logText();
    // For "a\r\nb\r\n" the loop finds ends at 1 and 4, moves start to 3 and then 6, and stops
    // there with two lines. Empty text gives no lines.
    std::size_t start = 0;
    while (start < text.size())
    {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos)
        {
            // ADD_FAILURE because the ASSERT macros return void and cannot be used in a function
            // with a result. The break matters too: npos + 2 wraps round to 1, so the loop would
            // start over from there.
            ADD_FAILURE() << "a line without CR LF: " << text.substr(start);
            break;
        }
        const std::string line = text.substr(start, end - start);
        // The search above stops only at the pair, so a lone CR or LF would otherwise pass
        // unnoticed inside a line.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        lines.push_back(line);
        start = end + 2;
    }
    return lines;
}

// The time at the start of a line: hours without a leading zero, then minutes and seconds.
const std::string kTime = "(1?[0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]";
} // namespace

TEST(DiagnosticLog, oneLineASecondReadsAsExpectedWhileNothingPlays)
{
    // Declared first, so it is in place before the processor is built and goes last, after the
    // holder and the server.
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    StandaloneHolder holder;
    auto& processor = holder.processor();
    // Building the processor must leave no trace on disk; the log folder appears with the first
    // line.
    EXPECT_FALSE(BrovanelleProcessor::getLogFile().getParentDirectory().exists());

    // The ticks are called by hand: four write nothing, the fifth writes the first line and the
    // tenth the second.
    for (int i = 0; i < 4; ++i)
        processor.timerCallback();
    EXPECT_FALSE(BrovanelleProcessor::getLogFile().exists()) << "nothing before the fifth tick";
    processor.timerCallback();
    const auto first = logLines();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(BrovanelleProcessor::getLogFile().getFullPathName().toStdString(),
              (folder.dir.path() / "Brovanelle/Logs/standalone.log").string());
    // The audio device rests while the capture records.
    EXPECT_TRUE(std::regex_match(first[0], std::regex(kTime + " source=mac tapActive=1 tapCalls=[0-9]+ "
                                                              "blockCalls=[0-9]+ inputMuted=0 device=none "
                                                              "peakDb=-inf sharing=0 server=idle sent=0 "
                                                              "receiver=\"\"")))
        << first[0];

    for (int i = 0; i < 5; ++i)
        processor.timerCallback();
    EXPECT_EQ(logLines().size(), 2u);
}

TEST(DiagnosticLog, theLineShowsTheSourceDevicePeakAndCaptureError)
{
    ScopedUserFolder folder;
    PulseServer server; // no sink: the capture fails
    StandaloneHolder holder({{"Line In", 1, 44100.0}});
    auto& processor = holder.processor();
    // One tick is enough to try the capture and see it fail. It stays below the five that would
    // write a line, which would upset the count kept in the loop below.
    processor.timerCallback();
    ASSERT_FALSE(processor.tapActive.load());

    struct Case
    {
        const char* what;
        std::function<void()> setUp;
        std::string expected; // after the time
    };
    // The cases run in order on one processor and build on each other: the input source and the
    // mute set by the second case still show in the third and fourth.
    const Case cases[] = {
        {"the failed capture", [] {},
         " source=mac tapActive=0 tapCalls=0 blockCalls=[0-9]+ inputMuted=0 device=\"Line In\" playing=1 "
         "inChans=1 rate=44100 peakDb=-inf sharing=0 server=idle sent=0 receiver=\"\" tapError=\"No audio "
         "output device is available.\""},
        {"the input, half scale, muted",
         [&]
         {
             processor.setSource(1);
             processor.setInputMuted(true);
             // Half of full scale is 20 * log10(0.5) = -6.02 dB, which the line shows as -6.0.
             // Writing that line resets the peak, so the next case reads -inf without setting
             // anything.
             processor.logPeak = 0.5f;
         },
         " source=input tapActive=0 tapCalls=0 blockCalls=[0-9]+ inputMuted=1 device=\"Line In\" playing=1 "
         "inChans=1 rate=44100 peakDb=-6.0 sharing=0 server=idle sent=0 receiver=\"\" tapError=\"No audio "
         "output device is available.\""},
        {"a device without an input name; the line before took the peak",
         [&]
         {
             // Only the input name is cleared, so the device stays open: the line still has
             // playing=1 and a rate, but an empty name and inChans=0.
             auto setup = holder.devices().getAudioDeviceSetup();
             setup.inputDeviceName = {};
             holder.devices().setAudioDeviceSetup(setup, true);
         },
         " source=input tapActive=0 tapCalls=0 blockCalls=[0-9]+ inputMuted=1 device=\"\" playing=1 "
         "inChans=0 "
         "rate=44100 peakDb=-inf sharing=0 server=idle sent=0 receiver=\"\" tapError=\"No audio output "
         "device is "
         "available.\""},
        {"no device", [&] { holder.devices().closeAudioDevice(); },
         " source=input tapActive=0 tapCalls=0 blockCalls=[0-9]+ inputMuted=1 device=none peakDb=-inf "
         "sharing=0 server=idle sent=0 receiver=\"\" tapError=\"No audio output device is available.\""},
    };
    std::size_t written = 0;
    for (const auto& c : cases)
    {
        c.setUp();
        processor.writeLogLine();
        const auto lines = logLines();
        // The file grows by exactly one line per case, so the last line is the one this case
        // wrote.
        ASSERT_EQ(lines.size(), ++written) << c.what;
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex(kTime + c.expected))) << c.what << "\n"
                                                                                    << lines.back();
    }
    EXPECT_EQ(processor.logPeak.load(), 0.0f) << "each line takes the peak";
}

TEST(DiagnosticLog, namesInTheLineCannotBreakItOrFakeAField)
{
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    // The name tries to end the line, begin a false one with its own time, close the quotes and
    // add a second tapActive field.
    StandaloneHolder holder({{"Evil\r\n12:00:00 source=mac\" tapActive=\\1", 2, 48000.0}});
    holder.processor().writeLogLine();
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string replacement = "\xEF\xBF\xBD";
    // CR and LF each become one U+FFFD, the quote becomes \" and the backslash \\. Matching from
    // the opening quote through to playing=1 shows that the whole name stayed inside its field.
    EXPECT_NE(lines[0].find(" device=\"Evil" + replacement + replacement +
                            "12:00:00 source=mac\\\" tapActive=\\\\1\" playing=1"),
              std::string::npos)
        << lines[0];
}

TEST(DiagnosticLog, aFileOfMoreThanTwoMebibytesStartsAfresh)
{
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    StandaloneHolder holder;
    auto& processor = holder.processor();
    const auto file = BrovanelleProcessor::getLogFile();
    // No line has been written yet, so the folder has to be made before the test can put a file in
    // it.
    ASSERT_TRUE(file.getParentDirectory().createDirectory());

    // Exactly 2 * 1024 * 1024 bytes, which is still kept, and one byte more, which is not. The
    // size is judged before the new line is added, or the first file would go as well.
    for (const juce::int64 size : {juce::int64(2097152), juce::int64(2097153)})
    {
        SCOPED_TRACE(size);
        brovanelle::test::writeText(file.getFullPathName().toStdString(),
                                    std::string(static_cast<std::size_t>(size), 'x'));
        processor.writeLogLine();
        const std::string text = logText();
        // The kept file still holds the filler, so that is taken off; a fresh file is all line.
        // Were the first file wrongly deleted, this would wrap to a huge number and pass, and the
        // position check below would catch it.
        const auto lineLength = text.size() - (size == 2097152 ? static_cast<std::size_t>(size) : 0);
        EXPECT_GT(lineLength, 100u);
        if (size == 2097152)
        {
            EXPECT_EQ(text.find_first_not_of('x'), static_cast<std::size_t>(size))
                << "kept, the line appended";
        }
        else
        {
            // Works only while the line itself has no letter x: a new field or device name
            // containing one would fail here.
            EXPECT_EQ(text.find('x'), std::string::npos) << "deleted, a new file begun";
            EXPECT_EQ(logLines().size(), 1u);
        }
    }
}

TEST(DiagnosticLog, withoutTheHolderNothingIsWritten)
{
    ScopedUserFolder folder;
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    auto processor = brovanelle::test::makeProcessor(true);
    // Ten ticks would give two lines with a holder, and the direct call below a third.
    for (int i = 0; i < 10; ++i)
        processor->timerCallback();
    processor->writeLogLine();
    // Shows that the ticks did their work, so the absent file is not just the result of an idle
    // processor.
    EXPECT_TRUE(processor->tapActive.load()) << "the capture runs without the holder";
    EXPECT_FALSE(BrovanelleProcessor::getLogFile().exists());
}
