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

    // True only when the service took the notice to show it. Blocks for at most about two seconds
    // while the service answers; false with an error text when there is no service or it refused.
    // `title` and `text` are plain UTF-8 text.
    virtual bool show(const std::string& title, const std::string& text, std::string* error) = 0;
};

// The notification service of this platform, for the program called `applicationName`.
std::unique_ptr<Notifier> makeNotifier(const std::string& applicationName);

} // namespace brovanelle::platform
