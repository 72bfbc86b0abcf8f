#include "displaycheck.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

bool DisplayAvailable()
{
    // A platform the user chose other than X11's (offscreen, vnc) needs no display.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0)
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
