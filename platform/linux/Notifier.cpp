/*
 * Shows a desktop notice by one D-Bus call to the notification service, over a connection opened
 * for that notice and closed when show returns. The texts are checked first, then the connection,
 * the message and the reply follow in turn, and the first failure ends the call with false and an
 * error text. Connecting and waiting share a single deadline, so show blocks its caller for a
 * limited time.
 */
#include "platform/Notifier.h"

#include "platform/linux/DBus.h"

namespace brovanelle::platform
{

namespace
{
// For the whole notice: connecting, registering on the bus and the service's answer.
constexpr auto answerTime = std::chrono::milliseconds(2000);

void setError(std::string* error, const std::string& text)
{
    // Callers may pass null when they don't want the text.
    if (error != nullptr)
        *error = text;
}

// The desktop notification service (org.freedesktop.Notifications) on the user's session bus; the
// bus may start the service on the first call.
class DesktopNotifier final : public Notifier
{
public:
    explicit DesktopNotifier(std::string name) : applicationName(std::move(name)) {}

    bool show(const std::string& title, const std::string& text, std::string* error) override
    {
        // libdbus ends the process on text that is not UTF-8, so it is checked first.
        for (const std::string* part : {&applicationName, &title, &text})
            if (!dbus_validate_utf8(part->c_str(), nullptr) || part->find('\0') != std::string::npos)
            {
                // The validation reads up to the first NUL, so "a\0b" would pass as "a"; the
                // search over the whole string catches it.
                setError(error, "the notice is not UTF-8 text");
                return false;
            }

        // A fixed point in time, not a length: if connecting takes 500 ms, about 1500 ms remain
        // for the reply.
        const DBusDeadline deadline = std::chrono::steady_clock::now() + answerTime;
        // Declared before the messages, so it is destroyed after them. connectToBus has already
        // filled in the error when this is null.
        const DBusConnectionPtr bus = connectToBus(BusKind::session, deadline, error);
        if (bus == nullptr)
            return false;
        DBusMessagePtr call(dbus_message_new_method_call("org.freedesktop.Notifications",
                                                         "/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "Notify"));
        if (call == nullptr || !appendNotice(call.get(), title, text))
        {
            setError(error, "out of memory");
            return false;
        }

        const DBusMessagePtr reply = callBefore(bus.get(), call.get(), deadline,
                                                "the notification service did not take the notice", error);
        if (reply == nullptr)
            return false;
        DBusError problem;
        dbus_error_init(&problem);
        dbus_uint32_t id = 0;
        // The id is read only to check that the answer has the expected type; its value is not
        // kept, so a notice can't be replaced or closed later.
        if (!dbus_message_get_args(reply.get(), &problem, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID))
        {
            // takeDBusError also frees what the failed read stored in problem.
            setError(error, takeDBusError("the notification service answered oddly", problem));
            return false;
        }
        return true;
    }

private:
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout).
    bool appendNotice(DBusMessage* call, const std::string& title, const std::string& text) const
    {
        // libdbus wants the address of each value, for a string the address of a char pointer,
        // hence these named locals.
        const char* name = applicationName.c_str();
        const char* icon = "";
        const char* summary = title.c_str();
        const char* body = text.c_str();
        // Zero replaces no earlier notice, and -1 below leaves the display time to the service.
        const dbus_uint32_t replaces = 0;
        const dbus_int32_t expireByServer = -1;
        DBusMessageIter args;
        DBusMessageIter actions;
        DBusMessageIter hints;
        dbus_message_iter_init_append(call, &args);
        // The order makes the signature "susssasa{sv}i", which must match Notify. Actions and
        // hints are sent empty but can't be left out, and each array is closed before the next
        // argument is appended. The chain stops at the first append that runs out of memory, and
        // show then drops the message unsent.
        return dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &name) &&
               dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) &&
               dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) &&
               dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary) &&
               dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &body) &&
               dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions) &&
               dbus_message_iter_close_container(&args, &actions) &&
               dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
               dbus_message_iter_close_container(&args, &hints) &&
               dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expireByServer);
    }

    const std::string applicationName;
};
} // namespace

std::unique_ptr<Notifier> makeNotifier(const std::string& applicationName)
{
    return std::make_unique<DesktopNotifier>(applicationName);
}

} // namespace brovanelle::platform
