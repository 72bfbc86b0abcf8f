#include "screengrabber.h"

#include "errorhandler.h"
#include "platform/errortext.h"
#include "xerrortrap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <sys/ipc.h>
#include <sys/shm.h>

struct CScreenGrabber::XSide {
    Display* display = nullptr;
    bool trapped = false;
    Window source = 0;  // the root window, or the grabbed window's outermost ancestor below it
    int screenWidth = 0, screenHeight = 0;  // the root window's size
    int originX = 0, originY = 0;           // where the source's picture starts in it (screen mode)
    bool wholeThere = true;  // the grabbed window at its starting size, on the screen, at the last turn
    int fixesEvent = -1;

    XImage* capture = nullptr;  // sourceWidth x sourceHeight, 32 bits a pixel
    XShmSegmentInfo shm{};      // the capture's pixels, shared with the server
    bool shmAttached = false;
    std::unique_ptr<char[]> plainPixels;  // the capture's pixels when shared memory is not available
};

CScreenGrabber::CScreenGrabber(StreamParams* record) : params(record), x_(std::make_unique<XSide>())
{
    if (!OpenDisplay())
        return;
    x_->screenWidth = DisplayWidth(x_->display, DefaultScreen(x_->display));
    x_->screenHeight = DisplayHeight(x_->display, DefaultScreen(x_->display));
    XWindowAttributes attributes{};
    if (!WindowMode()) {
        // The record's size stays as the stream was set up; the screen is scaled to it.
        x_->source = DefaultRootWindow(x_->display);
        XGetWindowAttributes(x_->display, x_->source, &attributes);
        FindPrimaryMonitor(&attributes.width, &attributes.height);
    } else {
        // The window's outer frame (title bar and borders of the window manager included), at its
        // size now; the engine re-opens its encoder at that size before the first frame.
        // Both wait for the server's answer: an error on the window has arrived when they return.
        const bool found = FindOuterFrame(Window(params->grabWindow)) &&
                           XGetWindowAttributes(x_->display, x_->source, &attributes);
        const int code = xerrortrap::Take(x_->display);
        if (!found || code != 0) {
            ReportXError(code ? code : BadWindow);
            x_->source = 0;
            return;
        }
        params->width = attributes.width;
        params->height = attributes.height;
        if (params->engine)
            params->engine->OnVideoFormat();
    }
    sourceWidth = attributes.width;
    sourceHeight = attributes.height;

    const int32_t width = params->width, height = params->height;
    if (width > 0 && height > 0 && uint64_t(width) * uint64_t(height) * 3 <= INT_MAX) {
        frameBytes_ = size_t(width) * size_t(height) * 3;
        frame_.reset(new (std::nothrow) uint8_t[frameBytes_]);
    }
    if (!WindowMode())
        scaler_.Init(sourceWidth, sourceHeight, width, height);
    CreateCapture(attributes.visual, attributes.depth);

    int fixesError = 0;
    if (XFixesQueryExtension(x_->display, &x_->fixesEvent, &fixesError))
        XFixesSelectCursorInput(x_->display, DefaultRootWindow(x_->display), XFixesDisplayCursorNotifyMask);
    else
        x_->fixesEvent = -1;
    XSync(x_->display, False);
    xerrortrap::Take(x_->display);
}

CScreenGrabber::~CScreenGrabber()
{
    // Nothing below may go while the thread still uses it, however long it takes to end.
    StopAndJoin();
    if (x_->capture) {
        if (x_->shmAttached)
            XShmDetach(x_->display, &x_->shm);
        x_->capture->data = nullptr;  // not Xlib's to free
        XDestroyImage(x_->capture);
    }
    if (x_->display) {
        // Every error of ours must have arrived before the handler lets go of the connection.
        XSync(x_->display, False);
        if (x_->trapped)
            xerrortrap::Unregister(x_->display);
        XCloseDisplay(x_->display);
    }
    if (x_->shm.shmaddr)
        shmdt(x_->shm.shmaddr);
}

bool CScreenGrabber::OpenDisplay()
{
    errno = 0;
    x_->display = XOpenDisplay(nullptr);
    if (!x_->display) {
        // The connect's own errno; with no display named at all there is none, and the server is as
        // out of reach as one that refused.
        Report(CErrorHandler::kSystemError, errno ? errno : ECONNREFUSED);
        return false;
    }
    x_->trapped = xerrortrap::Register(x_->display);
    if (!x_->trapped) {
        // More grabbers in this process than the trap has room for.
        XCloseDisplay(x_->display);
        x_->display = nullptr;
        Report(CErrorHandler::kSystemError, EMFILE);
        return false;
    }
    return true;
}

void CScreenGrabber::FindPrimaryMonitor(int* width, int* height)
{
    // The root spans every monitor; the primary one is the display that is grabbed. Without RandR
    // (or one too old to list monitors) the root is all there is.
    // Asked of the core first: the RandR library keeps a record per connection that it does not free
    // where the server lacks the extension.
    int opcode = 0, event = 0, error = 0, major = 0, minor = 0;
    if (!XQueryExtension(x_->display, "RANDR", &opcode, &event, &error) ||
        !XRRQueryVersion(x_->display, &major, &minor) || major * 100 + minor < 105)
        return;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x_->display, x_->source, True, &count);
    xerrortrap::Take(x_->display);
    if (!monitors)
        return;
    // The primary; where none is marked, the one at the root's top-left corner.
    const XRRMonitorInfo* pick = nullptr;
    for (int i = 0; i < count && !pick; ++i)
        if (monitors[i].primary)
            pick = &monitors[i];
    for (int i = 0; i < count && !pick; ++i)
        if (monitors[i].x == 0 && monitors[i].y == 0)
            pick = &monitors[i];
    // Only what lies on the root can be copied.
    if (pick && pick->x >= 0 && pick->y >= 0 && pick->width > 0 && pick->height > 0 &&
        pick->x + pick->width <= *width && pick->y + pick->height <= *height) {
        x_->originX = pick->x;
        x_->originY = pick->y;
        *width = pick->width;
        *height = pick->height;
    }
    XRRFreeMonitors(monitors);
}

bool CScreenGrabber::FindOuterFrame(unsigned long window)
{
    // Walk up to the child of the root: with a window manager that is its frame.
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x_->display, window, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        if (parent == 0 || parent == root) {
            x_->source = window;
            return true;
        }
        window = parent;
    }
}

void CScreenGrabber::ReportXError(int code)
{
    std::u16string text = Utf8ToUtf16(xerrortrap::Text(x_->display, code));
    Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(text.c_str()));
}

bool CScreenGrabber::CreateCapture(void* visualPointer, int depth)
{
    auto visual = static_cast<Visual*>(visualPointer);
    if (sourceWidth <= 0 || sourceHeight <= 0 || !visual)
        return false;
    const auto width = unsigned(sourceWidth), height = unsigned(sourceHeight);
    if (XShmQueryExtension(x_->display)) {
        x_->capture = XShmCreateImage(x_->display, visual, unsigned(depth), ZPixmap, nullptr, &x_->shm, width, height);
        if (x_->capture) {
            x_->shm.shmid = shmget(IPC_PRIVATE, size_t(x_->capture->bytes_per_line) * height, IPC_CREAT | 0600);
            if (x_->shm.shmid >= 0) {
                void* address = shmat(x_->shm.shmid, nullptr, 0);
                x_->shm.shmaddr = address == reinterpret_cast<void*>(-1) ? nullptr : static_cast<char*>(address);
                if (x_->shm.shmaddr) {
                    x_->capture->data = x_->shm.shmaddr;
                    x_->shm.readOnly = False;
                    // A server on another machine refuses the segment: the plain copy below then.
                    x_->shmAttached = XShmAttach(x_->display, &x_->shm) && (XSync(x_->display, False), xerrortrap::Take(x_->display) == 0);
                }
                // Removed now, freed once both sides have let go of it.
                shmctl(x_->shm.shmid, IPC_RMID, nullptr);
            }
            if (!x_->shmAttached) {
                if (x_->shm.shmaddr)
                    shmdt(x_->shm.shmaddr);
                x_->shm.shmaddr = nullptr;
                x_->capture->data = nullptr;
                XDestroyImage(x_->capture);
                x_->capture = nullptr;
            }
        }
    }
    if (!x_->capture) {
        x_->capture = XCreateImage(x_->display, visual, unsigned(depth), ZPixmap, 0, nullptr, width, height, 32, 0);
        if (x_->capture) {
            x_->plainPixels.reset(new (std::nothrow) char[size_t(x_->capture->bytes_per_line) * height]);
            x_->capture->data = x_->plainPixels.get();
        }
    }
    // The copy and the cursor read 32-bit blue, green, red pixels, as every 24- and 32-bit visual has.
    if (x_->capture && (!x_->capture->data || x_->capture->bits_per_pixel != 32 || x_->capture->red_mask != 0xff0000 ||
                     x_->capture->green_mask != 0xff00 || x_->capture->blue_mask != 0xff ||
                     x_->capture->byte_order != LSBFirst)) {
        if (x_->shmAttached) {
            XShmDetach(x_->display, &x_->shm);
            x_->shmAttached = false;
        }
        x_->capture->data = nullptr;
        XDestroyImage(x_->capture);
        x_->capture = nullptr;
    }
    return x_->capture != nullptr;
}

uint32_t CScreenGrabber::NextWaitMs()
{
    return FramePeriodMs(params);
}

bool CScreenGrabber::Turn()
{
    if (!Capture())
        return true;
    DrawCursor();
    if (GetFrame())
        SendFrame();
    return true;
}

bool CScreenGrabber::Capture()
{
    if (!x_->capture || !x_->source)
        return false;
    if (WindowMode())
        return CaptureWindow();
    return CaptureRect(0, 0, sourceWidth, sourceHeight);
}

bool CScreenGrabber::CaptureWindow()
{
    // X copies only what is on the screen and inside the window: a frame dragged partly past an edge,
    // or shrunk below its size at the start, would fail every copy and freeze the stream. The part
    // there is goes to its place, the rest is black. Its place and size are asked only when the last
    // turn found it not whole or the whole copy fails, so that a window as it was costs one request
    // a turn.
    const bool triedWhole = x_->wholeThere;
    if (triedWhole && CaptureRect(0, 0, sourceWidth, sourceHeight))
        return true;
    Window root = 0;
    int left = 0, top = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    const bool placed = XGetGeometry(x_->display, x_->source, &root, &left, &top, &width, &height, &border, &depth);
    if (xerrortrap::Take(x_->display) != 0 || !placed)
        return false;
    // Where the frame's picture starts on the screen, inside its border.
    left += int(border);
    top += int(border);
    const int x0 = std::max(0, -left), y0 = std::max(0, -top);
    const int x1 = std::min({sourceWidth, x_->screenWidth - left, int(width)});
    const int y1 = std::min({sourceHeight, x_->screenHeight - top, int(height)});
    x_->wholeThere = x0 == 0 && y0 == 0 && x1 == sourceWidth && y1 == sourceHeight;
    if (x_->wholeThere) {
        // Back on the screen; or the whole copy was just refused (not shown), and once a turn is enough.
        return !triedWhole && CaptureRect(0, 0, sourceWidth, sourceHeight);
    }
    if (x0 >= x1 || y0 >= y1) {
        // Nothing of it on the screen: black, as long as it is shown at all.
        XWindowAttributes attributes{};
        const bool known = XGetWindowAttributes(x_->display, x_->source, &attributes);
        if (xerrortrap::Take(x_->display) != 0 || !known || attributes.map_state != IsViewable)
            return false;
        BlackenAround(0, 0, 0, 0);
        return true;
    }
    // From the window itself, not the root: a window that is not shown is refused, as before.
    if (!CaptureRect(x0, y0, x1 - x0, y1 - y0))
        return false;
    BlackenAround(x0, y0, x1 - x0, y1 - y0);
    return true;
}

bool CScreenGrabber::CaptureRect(int left, int top, int width, int height)
{
    // Both wait for the server's answer, so a failure (the window closed, or is not shown) has
    // arrived by the time they return.
    bool copied = false;
    if (!x_->shmAttached) {
        copied = XGetSubImage(x_->display, x_->source, x_->originX + left, x_->originY + top, unsigned(width),
                              unsigned(height), AllPlanes, ZPixmap, x_->capture, left, top) != nullptr;
    } else if (width == sourceWidth && height == sourceHeight) {
        copied = XShmGetImage(x_->display, x_->source, x_->capture, x_->originX + left, x_->originY + top, AllPlanes) != 0;
    } else {
        // The server writes a part as packed rows at the start of the segment; a header of that
        // size on the stack, so that no turn allocates.
        XImage part = *x_->capture;
        part.width = width;
        part.height = height;
        part.bytes_per_line = width * 4;
        copied = XShmGetImage(x_->display, x_->source, &part, x_->originX + left, x_->originY + top, AllPlanes) != 0;
        if (copied) {
            // Each row to its place, the last first: a row's place never lies before where it was
            // written, nor over a row not yet moved.
            auto pixels = reinterpret_cast<uint8_t*>(x_->capture->data);
            const size_t stride = size_t(x_->capture->bytes_per_line), packed = size_t(width) * 4;
            for (int row = height - 1; row >= 0; --row)
                std::memmove(pixels + size_t(top + row) * stride + size_t(left) * 4, pixels + size_t(row) * packed,
                             packed);
        }
    }
    return xerrortrap::Take(x_->display) == 0 && copied;
}

void CScreenGrabber::BlackenAround(int left, int top, int width, int height)
{
    auto pixels = reinterpret_cast<uint8_t*>(x_->capture->data);
    const size_t stride = size_t(x_->capture->bytes_per_line);
    for (int row = 0; row < sourceHeight; ++row) {
        uint8_t* line = pixels + size_t(row) * stride;
        if (row < top || row >= top + height) {
            std::memset(line, 0, size_t(sourceWidth) * 4);
            continue;
        }
        std::memset(line, 0, size_t(left) * 4);
        std::memset(line + size_t(left + width) * 4, 0, size_t(sourceWidth - left - width) * 4);
    }
}

void CScreenGrabber::ReadCursorChanges()
{
    while (XPending(x_->display) > 0) {
        XEvent event;
        XNextEvent(x_->display, &event);
        if (event.type == x_->fixesEvent + XFixesCursorNotify)
            cursorStale_ = true;
    }
}

void CScreenGrabber::DrawCursor()
{
    if (!x_->capture || x_->fixesEvent < 0)
        return;
    ReadCursorChanges();
    if (cursorStale_) {
        XFixesCursorImage* image = XFixesGetCursorImage(x_->display);
        xerrortrap::Take(x_->display);
        if (!image)
            return;
        const size_t count = size_t(image->width) * image->height;
        if (cursorPixels_.size() < count)
            cursorPixels_.resize(count);
        // Xlib hands the 32-bit pixels out in longs.
        for (size_t i = 0; i < count; ++i)
            cursorPixels_[i] = uint32_t(image->pixels[i]);
        cursorWidth_ = image->width;
        cursorHeight_ = image->height;
        cursorHotX_ = image->xhot;
        cursorHotY_ = image->yhot;
        XFree(image);
        cursorStale_ = false;
    }

    // The pointer in the source's own coordinates; false when it is on another screen.
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int buttons = 0;
    bool here = XQueryPointer(x_->display, x_->source, &root, &child, &rootX, &rootY, &x, &y, &buttons);
    if (xerrortrap::Take(x_->display) != 0 || !here)
        return;

    // The image's hot spot goes on the pointer; what falls outside the picture is cut off.
    const int left = x - x_->originX - cursorHotX_, top = y - x_->originY - cursorHotY_;
    const int x0 = left < 0 ? -left : 0, y0 = top < 0 ? -top : 0;
    const int x1 = std::min(cursorWidth_, sourceWidth - left), y1 = std::min(cursorHeight_, sourceHeight - top);
    for (int row = y0; row < y1; ++row) {
        const uint32_t* in = cursorPixels_.data() + size_t(row) * cursorWidth_;
        auto out = reinterpret_cast<uint8_t*>(x_->capture->data) + size_t(top + row) * x_->capture->bytes_per_line;
        for (int col = x0; col < x1; ++col) {
            const uint32_t argb = in[col];
            const uint32_t alpha = argb >> 24;
            if (alpha == 0)
                continue;
            uint8_t* pixel = out + size_t(left + col) * 4;
            // Premultiplied: colour plus what shows through.
            const uint32_t keep = 255 - alpha;
            pixel[0] = uint8_t(std::min<uint32_t>(255, (argb & 0xff) + (pixel[0] * keep + 127) / 255));
            pixel[1] = uint8_t(std::min<uint32_t>(255, ((argb >> 8) & 0xff) + (pixel[1] * keep + 127) / 255));
            pixel[2] = uint8_t(std::min<uint32_t>(255, ((argb >> 16) & 0xff) + (pixel[2] * keep + 127) / 255));
        }
    }
}

bool CScreenGrabber::GetFrame()
{
    if (!x_->capture || !frame_)
        return false;
    auto pixels = reinterpret_cast<const uint8_t*>(x_->capture->data);
    if (WindowMode()) {
        CAreaScaler::Pack(pixels, size_t(x_->capture->bytes_per_line), sourceWidth, sourceHeight, frame_.get());
        return true;
    }
    if (!scaler_.Ready())
        return false;
    scaler_.Scale(pixels, size_t(x_->capture->bytes_per_line), frame_.get());
    return true;
}

void CScreenGrabber::SendFrame()
{
    if (INetworkCallback* engine = params->engine)
        engine->OnVideoFrame(frame_.get(), int(frameBytes_));
}

void CScreenGrabber::Report(int kind, intptr_t value)
{
    ForwardReport(params, kind, value);
}
