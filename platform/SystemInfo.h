#pragma once

#include <string>

namespace brovanelle::platform
{

// The computer's DNS host name without its domain (the part before the first "."); empty when it
// cannot be read.
std::string computerName();

// The user's folder for configuration files ($XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config), not created here. Empty when the home folder is unknown.
std::string configFolder();

// The per-user folder that holds every file of the program (pairing store, logs, caches, settings),
// created with mode 0700 when missing. Empty when no such folder can be found or made.
std::string userDataFolder();

} // namespace brovanelle::platform
