/*
 * Switches the login entry through a platform login item made afresh in each call, so nothing is
 * remembered between calls.
 */
#include "app/OpenAtLogin.h"

#include "platform/LoginItem.h"
#include "platform/SystemInfo.h"

#include <iostream>

bool isOpenAtLogin()
{
    return brovanelle::platform::makeLoginItem()->isEnabled();
}

void setOpenAtLogin(bool enable)
{
    auto item = brovanelle::platform::makeLoginItem();
    std::string error;
    // Stays false when the program's path is empty, as enable is then not called.
    bool done = false;
    if (!enable)
        done = item->disable(&error);
    else if (const std::string program = brovanelle::platform::runningProgramPath(); program.empty())
        error = "the path of the running program is unknown";
    else
        done = item->enable(program, &error);
    if (!done)
        std::cerr << "Brovanelle: Open at Login could not be " << (enable ? "switched on" : "switched off")
                  << ": " << error << std::endl;
}
