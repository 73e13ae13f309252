#pragma once

#include <functional>
#include <memory>
#include <string>

namespace brovanelle::platform
{

// Tells the program when the computer has woken from sleep.
class ResumeWatch
{
public:
    virtual ~ResumeWatch() = default;
};

// Each wake-up calls `onResume` on the watch's own thread; none comes after the watch is destroyed.
// Null with an error text when the system's power events cannot be followed (on Linux: no system
// bus, or logind's signals cannot be subscribed to). Returns within two seconds, also when the system
// bus takes the connection and never answers.
std::unique_ptr<ResumeWatch> watchResume(std::function<void()> onResume, std::string* error);

} // namespace brovanelle::platform
