/*
 * Checks the autostart entry that starts the program at login, from the quoting of a single path
 * up to a real launch. The table of paths feeds two suites: one compares the Exec value with the
 * expected text and decodes it again with an independent reader, the other hands the written entry
 * to desktop-file-validate. The fixture points XDG_CONFIG_HOME at a temporary folder, so entries
 * are written, read and removed there and not in the user's own configuration. The remaining tests
 * cover which entries count as enabled, which paths are refused, and whether GLib starts the named
 * program.
 */
#include "platform/LoginItem.h"

#include "tests/support/CaseName.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace brovanelle::platform
{
namespace
{

using namespace std::chrono_literals;

// How a desktop reads an Exec value back into arguments: the general escapes of string values first,
// then the quoting, then "%%" as a literal '%'. Written from the Desktop Entry rules on its own, so that
// it checks the writer instead of repeating it.
std::optional<std::vector<std::string>> execArguments(const std::string& value)
{
    // Two layers of escaping are undone in turn. A dollar is stored as \\$, becomes \$ in this
    // pass and $ in the quoting pass. Merging the passes would misread a backslash in a path,
    // which is stored as four.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size())
        {
            unescaped += value[i];
            continue;
        }
        const char next = value[++i];
        // The two strings are matched by position: 's' is at 0 in the first, and 0 in the second
        // is a space.
        const std::string known = "sntr\\";
        const std::string meaning = " \n\t\r\\";
        const auto at = known.find(next);
        if (at == std::string::npos)
            unescaped += std::string("\\") + next; // left for the quoting rules
        else
            unescaped += meaning[at];
    }

    std::vector<std::string> arguments;
    std::size_t i = 0;
    // Each round takes one argument, quoted or bare. Only unquoted spaces separate them, so a path
    // with spaces stays whole inside its quotes.
    while (i < unescaped.size())
    {
        if (unescaped[i] == ' ')
        {
            ++i;
            continue;
        }
        std::string argument;
        if (unescaped[i] == '"')
        {
            for (++i;; ++i)
            {
                if (i == unescaped.size())
                    return std::nullopt; // no closing quote
                const char c = unescaped[i];
                if (c == '"')
                    break;
                if (c == '\\')
                {
                    // Inside quotes a backslash may stand only before a double quote, backquote,
                    // dollar or another backslash.
                    if (i + 1 == unescaped.size() ||
                        std::string("\"`$\\").find(unescaped[i + 1]) == std::string::npos)
                        return std::nullopt; // a backslash that escapes nothing
                    argument += unescaped[++i];
                    continue;
                }
                if (c == '`' || c == '$')
                    return std::nullopt; // must have been escaped
                argument += c;
            }
            ++i;
        }
        else
        {
            while (i < unescaped.size() && unescaped[i] != ' ')
            {
                // The backslash is in this list too, so escapes work only within quotes.
                if (std::string("\t\n\"'\\><~|&;$*?#()`").find(unescaped[i]) != std::string::npos)
                    return std::nullopt; // a reserved character outside quotes
                argument += unescaped[i++];
            }
        }
        // Percent signs are handled last, on the finished argument: 100%%f becomes 100%f, while a
        // single %f is a field code and makes the whole value unreadable for this test.
        std::string expanded;
        for (std::size_t k = 0; k < argument.size(); ++k)
        {
            if (argument[k] != '%')
                expanded += argument[k];
            else if (k + 1 < argument.size() && argument[k + 1] == '%')
                expanded += argument[++k];
            else
                return std::nullopt; // a field code, or a '%' left alone
        }
        arguments.push_back(expanded);
    }
    return arguments;
}

// The value of `key` in the "Desktop Entry" group of an entry file.
std::string keyValue(const std::string& content, const std::string& key)
{
    // The newline put before both key and content lets a key on the first line match, and keeps a
    // key from matching in the middle of a line.
    const std::string prefix = "\n" + key + "=";
    const auto at = ("\n" + content).find(prefix);
    if (at == std::string::npos)
        return {};
    // The search ran on text that is one character longer than content, hence the - 1. For
    // "Exec=x" the match is at 0 and the prefix has 6 characters, so the value starts at 5.
    // Without a newline after it, the value runs to the end of the content.
    const auto start = at + prefix.size() - 1;
    return content.substr(start, content.find('\n', start) - start);
}

// One program path and the exact Exec value expected in the file, with both layers of escaping
// applied.
struct PathCase
{
    const char* description;
    const char* path;
    const char* storedValue;
};

// A quoted special character gets one backslash, which the string rules then double: $ becomes
// \\$. A backslash itself becomes two and then four. Percent is doubled without any backslash, and
// the other shell characters need only the surrounding quotes.
const PathCase pathCases[] = {
    {"plain", "/usr/bin/brovanelle", R"("/usr/bin/brovanelle")"},
    {"spaces", "/opt/My Apps/Brovanelle", R"("/opt/My Apps/Brovanelle")"},
    {"double quote", R"(/home/a"b/Brovanelle)", R"("/home/a\\"b/Brovanelle")"},
    {"single quote", "/home/o'neil/Brovanelle", R"("/home/o'neil/Brovanelle")"},
    {"dollar", "/home/$USER/Brovanelle", R"("/home/\\$USER/Brovanelle")"},
    {"backslash", R"(/home/a\b/Brovanelle)", R"("/home/a\\\\b/Brovanelle")"},
    {"percent", "/home/100%f/Brovanelle", R"("/home/100%%f/Brovanelle")"},
    {"backquote", "/home/`id`/Brovanelle", R"("/home/\\`id\\`/Brovanelle")"},
    {"shell characters", "/x/a;b&c|d>e<f*g?h#i(j)~k", R"("/x/a;b&c|d>e<f*g?h#i(j)~k")"},
    {"everything at once", R"(/tmp/a b"c$d\e%f`g'h/Bro vanelle)",
     R"("/tmp/a b\\"c\\$d\\\\e%%f\\`g'h/Bro vanelle")"},
    {"non-ASCII", "/home/jos\xC3\xA9/Brovanelle", "\"/home/jos\xC3\xA9/Brovanelle\""},
};

// GoogleTest finds this overload through the argument's namespace and names the case by its
// description in messages.
void PrintTo(const PathCase& testCase, std::ostream* out)
{
    *out << testCase.description;
}

class LoginCommandTest : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(LoginCommandTest, QuotesThePathAndReadsBackAsIt)
{
    const PathCase& c = GetParam();
    // Comparing with the stored text pins the exact form; decoding it shows that this form yields
    // one argument equal to the path. An error made in the table itself would be caught by the
    // second check.
    const std::string value = loginCommand(c.path);
    EXPECT_EQ(value, c.storedValue);
    const auto arguments = execArguments(value);
    ASSERT_TRUE(arguments.has_value()) << value;
    EXPECT_EQ(*arguments, std::vector<std::string>{c.path});
}

// GoogleTest accepts only letters, digits and underscores in these names, so descriptions with
// spaces have to be converted.
INSTANTIATE_TEST_SUITE_P(Paths, LoginCommandTest, ::testing::ValuesIn(pathCases),
                         [](const ::testing::TestParamInfo<PathCase>& testCase)
                         { return test::caseName(testCase.param.description); });

// Control characters, and bytes that are not UTF-8 text (which the desktop refuses in an entry: it
// would start nothing at login).
TEST(LoginCommand, RefusesWhatAnEntryCannotHold)
{
    // A newline in a path would add a line of its own to the entry, here a second Exec. The later
    // byte sequences break UTF-8 in different ways: a lead byte without its follower, an overlong
    // form, a surrogate and a value above U+10FFFF. The literal before "b" is split because a hex
    // escape would otherwise take the b as a further digit.
    for (const char* path : {"/a\nExec=/bin/evil", "/a\tb", "/a\rb", "/a\x7F", "/home/caf\xE9/Brovanelle",
                             "/a\xC3", "/a\xC0\xAF",
                             "/a\xED\xA0\x80"
                             "b",
                             "/a\xF5\x80\x80\x80"})
        EXPECT_EQ(loginCommand(path), "") << path;
}

class LoginItemTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1), 0); }
    void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

    std::string entryPath() const { return dir.file("config/autostart/brovanelle.desktop"); }

    void writeEntry(const std::string& content)
    {
        std::filesystem::create_directories(dir.file("config/autostart"));
        test::writeText(entryPath(), content);
    }

    test::TempDir dir;
    // Created before SetUp changes the environment, so the tests rely on the folder being looked
    // up at each call and not once in makeLoginItem.
    std::unique_ptr<LoginItem> item = makeLoginItem();
};

TEST_F(LoginItemTest, WritesReadsAndRemovesTheEntry)
{
    EXPECT_FALSE(item->isEnabled());
    EXPECT_TRUE(item->disable(nullptr)); // nothing to remove

    const std::string program = "/opt/My Apps/Brovanelle";
    std::string error;
    ASSERT_TRUE(item->enable(program, &error)) << error;
    EXPECT_TRUE(item->isEnabled());
    const std::string content = test::readText(entryPath());
    // The whole text is compared, so an added, missing or reordered key fails as well.
    EXPECT_EQ(content,
              "[Desktop Entry]\nType=Application\nName=Brovanelle\nExec=\"/opt/My Apps/Brovanelle\"\n"
              "Terminal=false\n");
    EXPECT_EQ(test::modeOf(entryPath()), 0600u);
    EXPECT_FALSE(std::filesystem::exists(entryPath() + ".tmp"));

    ASSERT_TRUE(item->disable(&error)) << error;
    EXPECT_FALSE(item->isEnabled());
    EXPECT_FALSE(std::filesystem::exists(entryPath()));
}

TEST_F(LoginItemTest, CountsOnlyAnEntryWithACommandThatIsNotHidden)
{
    // An entry counts when its main group has an Exec that is not blank and no Hidden=true.
    // Whether the program exists, or is this copy, does not matter. Keys in action groups and
    // localized keys are ignored, and a byte that is not UTF-8 anywhere in the entry makes it
    // count as off.
    const struct
    {
        const char* description;
        const char* content;
        bool enabled;
    } cases[] = {
        {"empty file", "", false},
        {"empty Exec", "[Desktop Entry]\nType=Application\nExec=\n", false},
        {"blank Exec", "[Desktop Entry]\nExec=   \n", false},
        {"another copy", "[Desktop Entry]\nType=Application\nExec=\"/elsewhere/Brovanelle\"\n", true},
        {"a path that is gone", "[Desktop Entry]\nExec=/no/such/program\n", true},
        {"spaces around the equals sign", "[Desktop Entry]\nExec = /usr/bin/brovanelle\n", true},
        {"CRLF lines", "[Desktop Entry]\r\nExec=/usr/bin/brovanelle\r\n", true},
        {"hidden", "[Desktop Entry]\nExec=/usr/bin/brovanelle\nHidden=true\n", false},
        {"hidden false", "[Desktop Entry]\nExec=/usr/bin/brovanelle\nHidden=false\n", true},
        {"Exec only in an action group", "[Desktop Entry]\nName=B\n[Desktop Action x]\nExec=/usr/bin/b\n",
         false},
        {"Hidden only in an action group",
         "[Desktop Entry]\nExec=/usr/bin/b\n[Desktop Action x]\nHidden=true\n", true},
        {"localized Exec only", "[Desktop Entry]\nExec[de]=/usr/bin/b\n", false},
        {"commented out", "[Desktop Entry]\n#Exec=/usr/bin/b\n", false},
        {"not UTF-8", "[Desktop Entry]\nExec=\"/home/caf\xE9/Brovanelle\"\n", false},
        {"not UTF-8 elsewhere", "[Desktop Entry]\nName=Caf\xE9\nExec=/usr/bin/brovanelle\n", false},
    };
    for (const auto& c : cases)
    {
        writeEntry(c.content);
        EXPECT_EQ(item->isEnabled(), c.enabled) << c.description;
    }
}

TEST_F(LoginItemTest, EnablingReplacesAnEmptyOrForeignEntry)
{
    const std::string program = "/home/me/Brovanelle";
    // In turn: an entry that is off for lack of a command, one that starts another copy, and one
    // switched off by Hidden.
    for (const char* earlier :
         {"[Desktop Entry]\nExec=\n", "[Desktop Entry]\nExec=\"/elsewhere/Brovanelle\"\n",
          "[Desktop Entry]\nExec=/usr/bin/brovanelle\nHidden=true\n"})
    {
        writeEntry(earlier);
        ASSERT_TRUE(item->enable(program, nullptr)) << earlier;
        EXPECT_TRUE(item->isEnabled());
        EXPECT_EQ(keyValue(test::readText(entryPath()), "Exec"), loginCommand(program));
        // A Hidden=true that survived would keep the item off despite the new Exec. keyValue gives
        // an empty string for an absent key.
        EXPECT_EQ(keyValue(test::readText(entryPath()), "Hidden"), "");
    }
}

TEST_F(LoginItemTest, ReportsWhatItCannotWrite)
{
    std::string error;
    EXPECT_FALSE(item->enable("relative/Brovanelle", &error));
    EXPECT_FALSE(error.empty());
    // Emptied before each attempt, or the message of the previous failure would satisfy the next
    // check.
    error.clear();
    EXPECT_FALSE(item->enable("/a\nb", &error));
    EXPECT_FALSE(error.empty());
    // Not UTF-8: refused, and nothing written that would show the item ticked.
    error.clear();
    EXPECT_FALSE(item->enable("/home/caf\xE9/Brovanelle", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(entryPath()));
    EXPECT_FALSE(item->isEnabled());

    // A file where the autostart folder should be.
    std::filesystem::create_directories(dir.file("config"));
    // The folder can neither be created nor entered now, so enabling has to fail with a message
    // and isEnabled has to answer false.
    test::writeText(dir.file("config/autostart"), "x");
    error.clear();
    EXPECT_FALSE(item->enable("/usr/bin/brovanelle", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(item->isEnabled());
}

TEST_F(LoginItemTest, UsesTheHomeFolderWithoutXdgConfigHome)
{
    unsetenv("XDG_CONFIG_HOME");
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    ASSERT_EQ(setenv("HOME", dir.file("home").c_str(), 1), 0);
    // Results are stored first and checked only after HOME is back, so a failed check cannot leave
    // later tests with the temporary home.
    const bool enabled = item->enable("/usr/bin/brovanelle", nullptr);
    const bool written = std::filesystem::exists(dir.file("home/.config/autostart/brovanelle.desktop"));
    setenv("HOME", savedHome.c_str(), 1);
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(written);
}

// TestWithParam would bring in a second ::testing::Test base beside the fixture's, so only the
// parameter interface is added.
class LoginItemValidatorTest : public LoginItemTest, public ::testing::WithParamInterface<PathCase>
{
};

TEST_P(LoginItemValidatorTest, DesktopEntryValidatorAcceptsTheEntry)
{
    ASSERT_TRUE(item->enable(GetParam().path, nullptr));
    int status = -1;
    // The status is the raw wait status, hence WIFEXITED and WEXITSTATUS below. Errors are merged
    // into the output, so a mere warning fails the test as well.
    const std::string output = test::runCommand("desktop-file-validate '" + entryPath() + "' 2>&1", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "");
}

INSTANTIATE_TEST_SUITE_P(Paths, LoginItemValidatorTest, ::testing::ValuesIn(pathCases),
                         [](const ::testing::TestParamInfo<PathCase>& testCase)
                         { return test::caseName(testCase.param.description); });

// GLib's launcher, as a GNOME session uses it for autostart entries, starts the program that the entry
// names. (GLib looks the program up before it expands "%%", so a path holding '%' is left out here.)
TEST_F(LoginItemTest, DesktopLauncherStartsTheProgramOfTheEntry)
{
    const std::string folder = dir.file(R"(odd a b"c$d\e`f'g)");
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/Bro vanelle";
    const std::string marker = dir.file("started");
    // The script writes the path it was started by, without a newline, so the marker can be
    // compared with the program's path directly. The marker lies outside the oddly named folder
    // because its path is placed between single quotes.
    test::writeText(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker + "'\n");
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);

    ASSERT_TRUE(item->enable(program, nullptr));
    int status = -1;
    const std::string output = test::runCommand("gio launch '" + entryPath() + "' 2>&1", &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // The launcher may return before the script has written its marker, so the file is polled.
    EXPECT_TRUE(test::eventually([&] { return test::readText(marker) == program; }, 10s, 20ms))
        << test::readText(marker);
}

} // namespace
} // namespace brovanelle::platform
