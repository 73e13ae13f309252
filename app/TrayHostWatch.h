#pragma once

#include <functional>

// Follows the tray host of the display: the owner of the screen's _NET_SYSTEM_TRAY_S<n> selection. A
// host that starts announces itself with a MANAGER message on the root window, and one that ends
// destroys the window that owned the selection; both reach an X connection of this object's own as
// events that the message loop wakes up for, so nothing is asked of the server while nothing changes.
// On other systems the system's own tray always runs and nothing is watched.
//
// Asked and written on its own connection for the reason TrayIconEmbedding gives. Message thread only.
class TrayHostWatch final
{
public:
    // `onHostChanged` comes after a host has started, ended or been replaced by another, with whether
    // one runs now; never from inside the constructor or the destructor.
    explicit TrayHostWatch(std::function<void(bool hostRuns)> onHostChanged);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // Whether a host runs, with every event the server has sent so far taken into account first (which
    // may call onHostChanged before this returns).
    bool hostRuns();

private:
    void takeEvents();
    void followOwner();

    const std::function<void(bool)> onHostChanged;
    void* connection = nullptr; // the X display connection of this object's own
    unsigned long root = 0;
    unsigned long selection = 0;
    unsigned long managerAtom = 0;
    unsigned long owner = 0; // the host's window that owns the selection; 0 while none runs
    unsigned long announcedOwner = 0;
};
