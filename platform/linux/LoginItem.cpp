#include "platform/LoginItem.h"

#include "platform/FileSystem.h"
#include "platform/SystemInfo.h"
#include "platform/Utf8.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace brovanelle::platform
{

// The login entry is an XDG autostart entry: a desktop entry file that the session starts at login.

std::string loginCommand(const std::string& executablePath)
{
    // A desktop entry is UTF-8 text throughout: the desktop refuses an entry that is not, and would
    // start nothing at login.
    if (!isUtf8Text(executablePath))
        return {};
    // Quoting first: inside double quotes '"', '`', '$' and '\' take a backslash, and a literal '%'
    // is written "%%" so that it is not read as a field code. Then the general escape of string values
    // doubles every backslash, so a backslash of the path becomes four in the file.
    std::string quoted = "\"";
    for (const char c : executablePath)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return {};
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
        if (c == '%')
            quoted += '%';
    }
    quoted += '"';

    std::string value;
    for (const char c : quoted)
    {
        value += c;
        if (c == '\\')
            value += '\\';
    }
    return value;
}

namespace
{
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // '\r' is dropped at the end only, so a line ending in CRLF compares like one ending in LF.
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

struct EntryKeys
{
    std::string exec;
    bool hidden = false;
};

// The keys that decide whether the entry counts, from its "Desktop Entry" group only.
EntryKeys readEntryKeys(const std::string& content)
{
    EntryKeys keys;
    bool inMainGroup = false;
    std::size_t start = 0;
    while (start < content.size())
    {
        auto end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = trimmed(content.substr(start, end - start));
        // After a last line without '\n' this lies past the size, which ends the loop.
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[')
        {
            // The header of another group clears this, so an Exec in an action's group is not
            // taken.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos)
            continue;
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        // A repeated key overwrites the value read before it.
        if (key == "Exec")
            keys.exec = value;
        else if (key == "Hidden")
            keys.hidden = value == "true";
    }
    return keys;
}

void setError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

class AutostartEntry final : public LoginItem
{
public:
    bool isEnabled() override
    {
        std::string content;
        if (readWholeFile(entryPath(), content) != ReadResult::ok)
            return false;
        const EntryKeys keys = readEntryKeys(content);
        // An entry that is not UTF-8 text is one the desktop does not run.
        return !keys.exec.empty() && !keys.hidden && isUtf8Text(content);
    }

    bool enable(const std::string& executablePath, std::string* error) override
    {
        const std::string command = loginCommand(executablePath);
        // An empty path still yields a command of two quotes, so it needs its own test.
        if (command.empty() || executablePath.empty() || executablePath[0] != '/')
        {
            setError(error, "the program's path cannot be written in an autostart entry");
            return false;
        }
        const std::string path = entryPath();
        if (path.empty() || !createFolders(parentFolder(path)))
        {
            setError(error, "no autostart folder");
            return false;
        }
        // The old entry is replaced whole and no Hidden key is written, so enabling also undoes an
        // earlier Hidden=true.
        const std::string content = "[Desktop Entry]\n"
                                    "Type=Application\n"
                                    "Name=Brovanelle\n"
                                    "Exec=" +
                                    command +
                                    "\n"
                                    "Terminal=false\n";
        if (replaceFileContent(path, path + ".tmp", content) != ReplaceResult::ok)
        {
            ::unlink((path + ".tmp").c_str());
            setError(error, "the autostart entry could not be written");
            return false;
        }
        return true;
    }

    bool disable(std::string* error) override
    {
        const std::string path = entryPath();
        // With no folder or no file there is nothing to start at login, so disabling twice
        // succeeds.
        if (path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT)
            return true;
        setError(error, std::string("the autostart entry could not be removed: ") + std::strerror(errno));
        return false;
    }

private:
    static std::string entryPath()
    {
        const std::string config = configFolder();
        return config.empty() ? std::string() : config + "/autostart/brovanelle.desktop";
    }
};
} // namespace

std::unique_ptr<LoginItem> makeLoginItem()
{
    return std::make_unique<AutostartEntry>();
}

} // namespace brovanelle::platform
