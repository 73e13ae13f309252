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

// The absolute path of the running program's file, as the system knows it whatever path or name the
// program was started by. Empty when the system does not say.
std::string runningProgramPath();

} // namespace brovanelle::platform
