// The desktop's top-level windows as the window manager lists them (EWMH), and what the window list
// and its properties dialog do to one of them. Each call opens its own short connection to the X
// server named by DISPLAY; with none, the lists are empty and the actions do nothing.
#pragma once

#include "streamparams.h"

#include <QString>

#include <optional>
#include <vector>

struct WindowRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

struct WindowInfo {
    WindowRect rect;      // the whole window, frame included, in screen coordinates
    bool minimized = false;
    bool enabled = true;  // takes keyboard input
    bool unicode = false; // its title is held as UTF-8 (_NET_WM_NAME)
};

struct ListedWindow {
    WindowHandle window = 0;
    QString title;                    // at most kMaxTitleChars
    std::optional<WindowInfo> info;   // none when it could not be read
};

namespace winlist {

// Titles longer than this are cut (a 1024-unit buffer less the zero and one more).
constexpr int kMaxTitleChars = 1022;

// Visible, titled top-level windows in the window manager's order.
std::vector<ListedWindow> ListWindows();
// The primary screen's size in pixels; 0 x 0 without an X server.
WindowRect ScreenSize();
// False when the window has gone or cannot be read.
bool ReadWindow(WindowHandle window, WindowInfo& info);
// How long a flash keeps the window marked.
constexpr int kFlashMs = 500;
// Flashes the window once: the window manager is asked to draw attention to it, and kFlashMs later
// (on the calling thread's event loop) to stop, so no press leaves the window marked.
void FlashWindow(WindowHandle window);
// Moves and sizes the whole window (frame included) to the rectangle.
void MoveWindow(WindowHandle window, const WindowRect& rect);

}  // namespace winlist
