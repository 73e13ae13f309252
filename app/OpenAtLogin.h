#pragma once

// Whether the standalone program starts by itself when the user logs in to the desktop. The state
// lives only in the desktop's login entry and is read anew on every call, so it also shows an entry
// that another copy of the program wrote. Message thread.

// True when the login entry is present and not empty.
bool isOpenAtLogin();

// Writes the entry that starts this program (its own file, by its full path) when `enable` is true,
// over any earlier one; removes the entry when false. A refusal changes nothing; its reason goes to
// the standard error, and the next isOpenAtLogin shows the state actually present.
void setOpenAtLogin(bool enable);
