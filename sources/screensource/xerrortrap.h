// X protocol errors on the grabber's own connections. Xlib reports errors to one handler for the
// whole process, and its default one ends the process; a window that closes while it is grabbed must
// only fail the request that touched it. The handler is installed while a connection of ours is
// registered, records errors on those connections, and passes every other one to the handler it
// replaced, which it puts back when the last connection goes (before the plug-in can be unloaded).
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace xerrortrap {

// False when no slot is free; the connection must then not be used for requests that can fail.
bool Register(Display* display);
void Unregister(Display* display);
// The code of the first error recorded since the last call, 0 when none. Only errors that have
// arrived count: a request without a reply needs an XSync before.
int Take(Display* display);
// The X server's text for an error code, e.g. "BadWindow (invalid Window parameter)".
std::string Text(Display* display, int code);

}  // namespace xerrortrap
