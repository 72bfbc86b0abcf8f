/*
 * Lists the desktop's top-level windows, reads their geometry and state, and asks the window
 * manager to mark or move one of them. Each public call works through a Connection of its own that
 * the helpers take as an argument, so a window id is the only thing carried from one call to the
 * next, and the window may have gone by then. Rectangles mean the whole window: reading adds the
 * border and the manager's frame to the client area, and moving takes them off again.
 */
#include "windowlist.h"

#include <QTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace winlist {
namespace {

// A window may go away between two requests; its errors are expected and must not end the program,
// so each connection swaps in a handler that ignores them for its own life.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Owns one display connection. The X error handler belongs to the whole process rather than to a
// display, so connections that overlap must end in reverse order; otherwise a handler is put back
// out of turn.
class Connection {
public:
    Connection() : display_(XOpenDisplay(nullptr))
    {
        // Swapped only when the display opened, which matches the early return in the destructor.
        if (display_)
            previous_ = XSetErrorHandler(IgnoreXError);
    }
    ~Connection()
    {
        if (!display_)
            return;
        // Errors arrive later than the requests that cause them. Waiting here for the server to
        // finish brings them in while the ignoring handler is still installed; after the next line
        // they would reach the previous one.
        XSync(display_, False);
        XSetErrorHandler(previous_);
        XCloseDisplay(display_);
    }
    // A copy would close the same display twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    explicit operator bool() const { return display_ != nullptr; }
    Display* get() const { return display_; }
    Window Root() const { return DefaultRootWindow(display_); }
    // False asks the server to create the name when it is not known yet, so a lookup does not
    // depend on another program having used it.
    Atom Intern(const char* name) const { return XInternAtom(display_, name, False); }

private:
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

struct XFreeDeleter {
    void operator()(void* p) const
    {
        if (p)
            XFree(p);
    }
};

// A property of 32-bit items (longs in Xlib's client format); empty when missing or of another type.
std::vector<unsigned long> LongProperty(const Connection& x, Window window, const char* name, Atom type)
{
    std::vector<unsigned long> values;
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 65536 items are read.
    if (XGetWindowProperty(x.get(), window, x.Intern(name), 0, 65536, False, type, &actualType, &actualFormat,
                           &count, &after, &data) != Success)
        return values;
    std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
    // When the property has another type, the server reports that type with a count of zero, so
    // the copy below comes out empty.
    if (actualType == None || actualFormat != 32 || !data)
        return values;
    // Format 32 names the protocol size; in memory each item is a long, 8 bytes on 64-bit Linux,
    // so the data cannot be read as 32-bit integers.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
    return values;
}

// The frame the window manager put around a window, from _NET_FRAME_EXTENTS (left, right, top,
// bottom); all zero for a window without one.
struct FrameExtents {
    long left = 0;
    long right = 0;
    long top = 0;
    long bottom = 0;
};

FrameExtents Extents(const Connection& x, Window window)
{
    FrameExtents frame;
    std::vector<unsigned long> extents = LongProperty(x, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    // A shorter list is ignored as a whole, so the frame is never half filled.
    if (extents.size() >= 4) {
        frame.left = long(extents[0]);
        frame.right = long(extents[1]);
        frame.top = long(extents[2]);
        frame.bottom = long(extents[3]);
    }
    return frame;
}

bool HasProperty(const Connection& x, Window window, const char* name)
{
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A length of zero fetches no content, only the type, which is None when the property is
    // missing.
    int result = XGetWindowProperty(x.get(), window, x.Intern(name), 0, 0, False, AnyPropertyType, &actualType,
                                    &actualFormat, &count, &after, &data);
    // Xlib can hand back a buffer even for zero items.
    if (data)
        XFree(data);
    return result == Success && actualType != None;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME when that is missing or
// empty. The result may be empty, and ListWindows then skips the window.
QString Title(const Connection& x, Window window)
{
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString title;
    if (XGetWindowProperty(x.get(), window, x.Intern("_NET_WM_NAME"), 0, 65536, False, x.Intern("UTF8_STRING"),
                           &actualType, &actualFormat, &count, &after, &data) == Success &&
        actualType != None && actualFormat == 8 && data) {
        title = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(count));
    }
    if (data)
        XFree(data);
    if (!title.isEmpty())
        return title;
    XTextProperty text{};
    if (XGetWMName(x.get(), window, &text) && text.value) {
        char** list = nullptr;
        int items = 0;
        // A positive result counts characters that could not be converted, and the list is still
        // usable; only negative values are failures.
        if (Xutf8TextPropertyToTextList(x.get(), &text, &list, &items) >= Success && list) {
            if (items > 0 && list[0])
                title = QString::fromUtf8(list[0]);
            XFreeStringList(list);
        } else {
            // Without a conversion the raw bytes are taken as Latin-1, where each byte is a
            // character.
            title = QString::fromLatin1(reinterpret_cast<const char*>(text.value), qsizetype(text.nitems));
        }
        XFree(text.value);
    }
    return title;
}

bool Minimized(const Connection& x, Window window)
{
    // The WM_STATE property uses its own name as its type, hence the one atom for both.
    Atom wmState = x.Intern("WM_STATE");
    std::vector<unsigned long> state = LongProperty(x, window, "WM_STATE", wmState);
    if (!state.empty() && state[0] == IconicState)
        return true;
    // Either sign is enough: the older state above or this EWMH one.
    Atom hidden = x.Intern("_NET_WM_STATE_HIDDEN");
    for (unsigned long atom : LongProperty(x, window, "_NET_WM_STATE", XA_ATOM)) {
        if (atom == hidden)
            return true;
    }
    return false;
}

// Nothing is written to info until both requests below have succeeded, so a false result leaves it
// as it was.
bool Read(const Connection& x, Window window, WindowInfo& info)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x.get(), window, &attributes))
        return false;
    int rootX = 0, rootY = 0;
    Window child = None;
    // Gives the client's inner corner in root coordinates, inside the border, which is why the
    // border is subtracted below.
    if (!XTranslateCoordinates(x.get(), window, x.Root(), 0, 0, &rootX, &rootY, &child))
        return false;
    // The whole window: the client, its border and the frame the window manager put around it.
    const FrameExtents frame = Extents(x, window);
    int border = attributes.border_width;
    // With a client of 800 x 600 at 105, 130, no border and a frame of 5 left, 5 right, 30 top and
    // 5 bottom, the result is 100, 100, 810 x 635.
    info.rect.left = int(rootX - border - frame.left);
    info.rect.top = int(rootY - border - frame.top);
    info.rect.width = int(attributes.width + 2 * border + frame.left + frame.right);
    info.rect.height = int(attributes.height + 2 * border + frame.top + frame.bottom);
    info.minimized = Minimized(x, window);
    info.enabled = true;
    if (XWMHints* hints = XGetWMHints(x.get(), window)) {
        // The input field means something only when its flag is set; without it the window counts
        // as enabled.
        if (hints->flags & InputHint)
            info.enabled = hints->input != False;
        XFree(hints);
    }
    info.unicode = HasProperty(x, window, "_NET_WM_NAME");
    return true;
}

bool Exists(const Connection& x, Window window)
{
    XWindowAttributes attributes{};
    return window != None && XGetWindowAttributes(x.get(), window, &attributes);
}

// The window manager publishes its abilities on the root window; with no such list the answer is
// false.
bool Supported(const Connection& x, const char* name)
{
    Atom wanted = x.Intern(name);
    for (unsigned long atom : LongProperty(x, x.Root(), "_NET_SUPPORTED", XA_ATOM)) {
        if (atom == wanted)
            return true;
    }
    return false;
}

// The event names the target window but goes to the root, where the window manager listens with
// these masks. It is a request, and nothing here reports whether it was followed.
void SendToRoot(const Connection& x, Window window, const char* type, const long (&data)[5])
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x.Intern(type);
    event.xclient.format = 32;
    for (int i = 0; i < 5; ++i)
        event.xclient.data.l[i] = data[i];
    XSendEvent(x.get(), x.Root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

QString CutTitle(QString title)
{
    if (title.size() <= kMaxTitleChars)
        return title;
    // If unit 1021 is the first half of a surrogate pair, its partner at 1022 would be cut off, so
    // only 1021 units are kept.
    int keep = kMaxTitleChars;
    if (title.at(keep - 1).isHighSurrogate())
        --keep;  // never half a character
    return title.left(keep);
}

}  // namespace

std::vector<ListedWindow> ListWindows()
{
    std::vector<ListedWindow> windows;
    Connection x;
    if (!x)
        return windows;
    std::vector<Window> candidates;
    for (unsigned long id : LongProperty(x, x.Root(), "_NET_CLIENT_LIST", XA_WINDOW))
        candidates.push_back(Window(id));
    // Also taken when a window manager is present but lists no windows.
    if (candidates.empty()) {
        // No window manager: the root's children are the top-level windows.
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(x.get(), x.Root(), &rootReturn, &parent, &children, &count) && children) {
            candidates.assign(children, children + count);
            XFree(children);
        }
    }
    for (Window window : candidates) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(x.get(), window, &attributes))
            continue;  // gone
        // A minimized window is unmapped but still counts as shown; a withdrawn one does not.
        if (attributes.map_state != IsViewable && !Minimized(x, window))
            continue;
        QString title = CutTitle(Title(x, window));
        if (title.isEmpty())
            continue;
        ListedWindow listed;
        listed.window = WindowHandle(window);
        listed.title = std::move(title);
        WindowInfo info;
        // A window that goes after its title was read stays in the list, without info.
        if (Read(x, window, info))
            listed.info = info;
        windows.push_back(std::move(listed));
    }
    return windows;
}

WindowRect ScreenSize()
{
    Connection x;
    if (!x)
        return {};
    int screen = DefaultScreen(x.get());
    return {0, 0, DisplayWidth(x.get(), screen), DisplayHeight(x.get(), screen)};
}

bool ReadWindow(WindowHandle window, WindowInfo& info)
{
    Connection x;
    return x && window != 0 && Read(x, Window(window), info);
}

void FlashWindow(WindowHandle window)
{
    // Runs twice, the second time from the timer after the first connection has closed, so it
    // captures the handle alone and opens and checks afresh.
    auto mark = [window](long action) {
        Connection x;
        if (!x || !Exists(x, Window(window)))
            return false;
        constexpr long kFromApplication = 1;
        SendToRoot(x, Window(window), "_NET_WM_STATE",
                   {action, long(x.Intern("_NET_WM_STATE_DEMANDS_ATTENTION")), 0, kFromApplication, 0});
        return true;
    };
    constexpr long kRemove = 0;
    constexpr long kAdd = 1;
    // The removal is scheduled only when the mark was sent, and it needs a running event loop on
    // this thread.
    if (mark(kAdd))
        QTimer::singleShot(kFlashMs, [mark] { mark(kRemove); });
}

void MoveWindow(WindowHandle window, const WindowRect& rect)
{
    Connection x;
    if (!x || !Exists(x, Window(window)))
        return;
    const FrameExtents frame = Extents(x, Window(window));
    XWindowAttributes attributes{};
    XGetWindowAttributes(x.get(), Window(window), &attributes);
    long border = attributes.border_width;
    // The rectangle is the whole window; the client inside it is smaller by the frame.
    long width = std::max(1L, long(rect.width) - frame.left - frame.right - 2 * border);
    long height = std::max(1L, long(rect.height) - frame.top - frame.bottom - 2 * border);
    if (Supported(x, "_NET_MOVERESIZE_WINDOW")) {
        // North-west gravity: x and y place the frame's outer top-left corner.
        constexpr long kNorthWest = 1;
        // Bits 8 to 11 say that x, y, width and height are all given; bit 12 marks the request as
        // an application's.
        constexpr long kAllFields = 0xF << 8;
        constexpr long kFromApplication = 1L << 12;
        SendToRoot(x, Window(window), "_NET_MOVERESIZE_WINDOW",
                   {kNorthWest | kAllFields | kFromApplication, rect.left, rect.top, width, height});
    } else {
        // Here the position is that of the border's outer corner, so the frame is added but the
        // border is not.
        XMoveResizeWindow(x.get(), Window(window), int(rect.left + frame.left), int(rect.top + frame.top),
                          unsigned(width), unsigned(height));
    }
}

}  // namespace winlist
