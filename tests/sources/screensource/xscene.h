// Known pictures on the test X server: a root background drawn from a function, windows of one
// colour, a cursor of one colour with a chosen hot spot, and the pointer put where a test wants it.
#pragma once

#include "xsession.h"

#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

namespace xscene {

struct Bgr {
    uint8_t b, g, r;
};

// The root background, pixel by pixel; the server repaints it whenever it shows.
inline void SetBackground(xsession::Session& x, const std::function<Bgr(int, int)>& colour)
{
    Display* d = x.Dpy();
    const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    Pixmap pixmap = XCreatePixmap(d, x.Root(), unsigned(w), unsigned(h), unsigned(DefaultDepth(d, DefaultScreen(d))));
    XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), unsigned(DefaultDepth(d, DefaultScreen(d))),
                                 ZPixmap, 0, nullptr, unsigned(w), unsigned(h), 32, 0);
    image->data = static_cast<char*>(std::malloc(size_t(image->bytes_per_line) * h));
    for (int y = 0; y < h; ++y)
        for (int xx = 0; xx < w; ++xx) {
            Bgr c = colour(xx, y);
            XPutPixel(image, xx, y, (unsigned long)c.r << 16 | (unsigned long)c.g << 8 | c.b);
        }
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, unsigned(w), unsigned(h));
    XFreeGC(d, gc);
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(d, x.Root(), pixmap);
    XClearWindow(d, x.Root());
    XFreePixmap(d, pixmap);
    XSync(d, False);
}

// A cursor that is a solid square of one colour (or, with visible false, nothing at all), hot spot at
// (hotX, hotY) of the square; it shows wherever the pointer is over window.
inline void SetCursor(xsession::Session& x, Window window, int size, int hotX, int hotY, Bgr colour, bool visible = true)
{
    Display* d = x.Dpy();
    std::vector<char> bits(size_t((size + 7) / 8) * size, visible ? char(0xff) : char(0));
    Pixmap shape = XCreateBitmapFromData(d, window, bits.data(), unsigned(size), unsigned(size));
    XColor fore{}, back{};
    fore.red = uint16_t(colour.r * 257);
    fore.green = uint16_t(colour.g * 257);
    fore.blue = uint16_t(colour.b * 257);
    fore.flags = back.flags = DoRed | DoGreen | DoBlue;
    Cursor cursor = XCreatePixmapCursor(d, shape, shape, &fore, &back, unsigned(hotX), unsigned(hotY));
    XDefineCursor(d, window, cursor);
    XFreeCursor(d, cursor);
    XFreePixmap(d, shape);
    XSync(d, False);
}

inline void MovePointer(xsession::Session& x, int px, int py)
{
    XWarpPointer(x.Dpy(), None, x.Root(), 0, 0, 0, 0, px, py);
    XSync(x.Dpy(), False);
}

// A mapped top-level window filled with one colour. Unmanaged windows (override-redirect) sit exactly
// at the given place and size; managed ones get the window manager's frame around them.
inline Window OpenWindow(xsession::Session& x, int left, int top, int width, int height, Bgr colour, bool managed,
                         const char* title = "castdeck test window")
{
    Display* d = x.Dpy();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = managed ? False : True;
    attributes.background_pixel = (unsigned long)colour.r << 16 | (unsigned long)colour.g << 8 | colour.b;
    attributes.event_mask = StructureNotifyMask;
    Window window = XCreateWindow(d, x.Root(), left, top, unsigned(width), unsigned(height), 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                                  &attributes);
    XStoreName(d, window, title);
    XMapWindow(d, window);
    XSync(d, False);
    // Mapped, and for a managed window also framed.
    for (int i = 0; i < 6000; ++i) {
        XWindowAttributes now{};
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        XQueryTree(d, window, &root, &parent, &children, &count);
        if (children)
            XFree(children);
        if (XGetWindowAttributes(d, window, &now) && now.map_state == IsViewable && (!managed || parent != root))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let the frame settle (placement, decorations drawn).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    XSync(d, False);
    return window;
}

struct Rect {
    int left, top, width, height;
};

// The window's outermost ancestor below the root (its frame, when managed): where its picture (inside
// any border) starts in root coordinates, and its size.
inline Rect OuterRect(xsession::Session& x, Window window)
{
    Display* d = x.Dpy();
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, window, &root, &parent, &children, &count))
            return {};
        if (children)
            XFree(children);
        if (parent == root || parent == 0)
            break;
        window = parent;
    }
    XWindowAttributes a{};
    XGetWindowAttributes(d, window, &a);
    return {a.x + a.border_width, a.y + a.border_width, a.width, a.height};
}

// Pixel (px, py) of a bottom-up packed BGR24 frame, counted from the top left.
inline Bgr At(const uint8_t* frame, int width, int height, int px, int py)
{
    const uint8_t* p = frame + (size_t(height - 1 - py) * width + px) * 3;
    return {p[0], p[1], p[2]};
}

// Where the window's own area starts in root coordinates.
inline std::pair<int, int> RootPosition(xsession::Session& x, Window window)
{
    int left = 0, top = 0;
    Window child = 0;
    XTranslateCoordinates(x.Dpy(), window, x.Root(), 0, 0, &left, &top, &child);
    return {left, top};
}

inline bool Near(Bgr a, Bgr b, int tolerance)
{
    return std::abs(a.b - b.b) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.r - b.r) <= tolerance;
}

}  // namespace xscene
