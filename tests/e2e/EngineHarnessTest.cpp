// The engine harness itself, as someone trying the engine by hand uses it: "help" lists every command
// it takes, each listed command is taken, and anything else is refused by name.
#include "tests/e2e/PhoneFlows.h"
#include "tests/support/RunCommand.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brovanelle::test
{
namespace
{

using EngineHarnessTest = EngineEndToEnd;

TEST_F(EngineHarnessTest, HelpListsEveryCommandAndEachListedOneIsTaken)
{
    startHarness();
    harness->command("help");
    // The search covers the output from its first line, so an answer printed before this wait
    // begins is still found.
    const auto help = harness->waitFor([](const Json& line) { return line.has("help"); },
                                       EngineHarness::Duration(5000), EngineHarness::kFromStart);
    ASSERT_TRUE(help.has_value());
    std::set<std::string> listed;
    for (const auto& entry : (*help)["help"].items)
    {
        // The set would swallow a repeated command and the comparison below would still pass, so
        // the insert's own result is what reveals a duplicate.
        EXPECT_TRUE(listed.insert(entry["command"].text).second) << entry["command"].text << " twice";
        EXPECT_FALSE(entry["does"].text.empty()) << entry["command"].text;
    }
    // Compared for equality, so it fails both ways: a command added to the harness must be added
    // here too, and one dropped from its help must go.
    const std::set<std::string> taken = {"open-pairing", "close-pairing", "approve", "deny",    "forget",
                                         "devices",      "rate",          "layout",  "silence", "offline",
                                         "burst",        "status",        "sync",    "help",    "stop"};
    EXPECT_EQ(listed, taken);

    // Each with arguments of its kind; none is answered as unknown.
    const std::size_t from = harness->mark();
    for (const char* line : {"open-pairing", "close-pairing", "approve 99", "deny 99",
                             "forget 00000000000000000000000000000000", "devices", "rate 44100", "layout 2",
                             "silence on", "silence off", "offline on", "offline off", "burst 16", "status"})
        harness->command(line);
    ASSERT_TRUE(harness->sync());
    harness->command("no-such-command");
    // The search starts before the whole batch and returns the first match. Had "rate 44100" been
    // refused as unknown, its error would be found first and the text below would not match. Lines
    // that carry a state are passed over, even with an error in them.
    const auto refused =
        harness->waitFor([](const Json& line) { return line.has("error") && !line.has("state"); },
                         EngineHarness::Duration(5000), from);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ((*refused)["error"].text, "unknown command: no-such-command")
        << "the first refusal is the last";
    EXPECT_TRUE(harness->stop());
}

// A plain test without the fixture: both runs end by themselves and need no store.
TEST(EngineHarnessOptions, HelpPrintsEveryOptionAndAWrongOneTheSame)
{
    int status = -1;
    // The single quotes keep a path with spaces in it one shell word.
    const auto usage = runCommand("'" + engineHarnessPath() + "' --help", &status);
    EXPECT_EQ(status, 0);
    for (const char* option : {"--name", "--port", "--store", "--rate", "--layout", "--channels",
                               "--advertise", "--pairing-window", "--stale-ms", "--max-queue-ms",
                               "--receiver-timeout-ms", "--max-connected", "--frames-per-packet"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    EXPECT_EQ(usage.find("..."), std::string::npos) << "nothing left out";
    // The whole output must equal the help text, so a message naming the wrong option would fail
    // here. This run also overwrites status, which the last check reads.
    EXPECT_EQ(runCommandWithErrors("'" + engineHarnessPath() + "' --no-such-option", &status), usage);
    EXPECT_NE(status, 0);
}

} // namespace
} // namespace brovanelle::test
