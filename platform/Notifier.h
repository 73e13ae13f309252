#pragma once

#include <memory>
#include <string>

namespace brovanelle::platform
{

// Shows a short notice to the user through the desktop's notification service, outside the program's
// own windows.
class Notifier
{
public:
    virtual ~Notifier() = default;

    // True only when the service took the notice to show it. Blocks for at most two seconds in all,
    // however slow the bus or the service is to answer; false with an error text when there is no
    // service, it refused or it did not answer in time. `title` and `text` are plain UTF-8 text. Any
    // thread; calls on one object may overlap.
    virtual bool show(const std::string& title, const std::string& text, std::string* error) = 0;
};

// The notification service of this platform, for the program called `applicationName`.
std::unique_ptr<Notifier> makeNotifier(const std::string& applicationName);

} // namespace brovanelle::platform
