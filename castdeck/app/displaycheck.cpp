#include "displaycheck.h"

#include <X11/Xlib.h>

#include <cstdlib>

bool DisplayAvailable()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return false;
    Display* connection = XOpenDisplay(nullptr);
    if (!connection)
        return false;
    XCloseDisplay(connection);
    return true;
}
