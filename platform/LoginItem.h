#pragma once

#include <memory>
#include <string>

namespace brovanelle::platform
{

// The command that the desktop runs at login to start the program at `executablePath` (an absolute
// path), in the form the platform stores it: the quoted path and no arguments. Empty when the path
// cannot be written in that form (control characters, text that is not UTF-8).
std::string loginCommand(const std::string& executablePath);

// The user's entry that starts the program when they log in to the desktop. Its state lives only in
// the platform's store, never in this object, so it is read again on every call; calls come from the
// message thread.
class LoginItem
{
public:
    virtual ~LoginItem() = default;

    // True when the entry is present and not empty, whichever copy of the program it names and
    // whether or not that program still exists; false for an entry the desktop would not run (hidden,
    // or not UTF-8 text).
    virtual bool isEnabled() = 0;

    // Writes the entry that starts `executablePath`, over any earlier one; refuses, changing nothing, a
    // path that loginCommand cannot write.
    virtual bool enable(const std::string& executablePath, std::string* error) = 0;

    // Removes the entry; true when none is left.
    virtual bool disable(std::string* error) = 0;
};

// The login entry of this platform for the current user.
std::unique_ptr<LoginItem> makeLoginItem();

} // namespace brovanelle::platform
