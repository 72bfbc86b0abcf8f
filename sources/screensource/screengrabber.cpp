#include "screengrabber.h"

#include "errorhandler.h"
#include "platform/errortext.h"
#include "xerrortrap.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <sys/ipc.h>
#include <sys/shm.h>

CScreenGrabber::CScreenGrabber(StreamParams* record) : params(record)
{
    if (!OpenDisplay())
        return;
    XWindowAttributes attributes{};
    if (!WindowMode()) {
        // The record's size stays as the stream was set up; the screen is scaled to it.
        source_ = DefaultRootWindow(display_);
        XGetWindowAttributes(display_, source_, &attributes);
    } else {
        // The window's outer frame (title bar and borders of the window manager included), at its
        // size now; the engine re-opens its encoder at that size before the first frame.
        int code = 0;
        if (!FindOuterFrame(Window(params->grabWindow)) ||
            !XGetWindowAttributes(display_, source_, &attributes) || (code = xerrortrap::Take(display_)) != 0) {
            ReportXError(code ? code : BadWindow);
            source_ = 0;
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
    if (XFixesQueryExtension(display_, &fixesEvent_, &fixesError))
        XFixesSelectCursorInput(display_, DefaultRootWindow(display_), XFixesDisplayCursorNotifyMask);
    else
        fixesEvent_ = -1;
    XSync(display_, False);
    xerrortrap::Take(display_);
}

CScreenGrabber::~CScreenGrabber()
{
    // Nothing below may go while the thread still uses it, however long it takes to end.
    SignalStop();
    while (WaitFor(kWorkerStopWaitMs) != 0) {
    }
    if (capture_) {
        if (shmAttached_)
            XShmDetach(display_, &shm_);
        capture_->data = nullptr;  // not Xlib's to free
        XDestroyImage(capture_);
    }
    if (display_) {
        // Every error of ours must have arrived before the handler lets go of the connection.
        XSync(display_, False);
        if (trapped_)
            xerrortrap::Unregister(display_);
        XCloseDisplay(display_);
    }
    if (shm_.shmaddr)
        shmdt(shm_.shmaddr);
}

bool CScreenGrabber::OpenDisplay()
{
    errno = 0;
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        Report(CErrorHandler::kSystemError, errno ? errno : ECONNREFUSED);
        return false;
    }
    trapped_ = xerrortrap::Register(display_);
    if (!trapped_) {
        XCloseDisplay(display_);
        display_ = nullptr;
        Report(CErrorHandler::kSystemError, EMFILE);
        return false;
    }
    return true;
}

bool CScreenGrabber::FindOuterFrame(Window window)
{
    // Walk up to the child of the root: with a window manager that is its frame.
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, window, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        if (parent == 0 || parent == root) {
            source_ = window;
            return true;
        }
        window = parent;
    }
}

void CScreenGrabber::ReportXError(int code)
{
    std::u16string text = Utf8ToUtf16(xerrortrap::Text(display_, code));
    Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(text.c_str()));
}

bool CScreenGrabber::CreateCapture(Visual* visual, int depth)
{
    if (sourceWidth <= 0 || sourceHeight <= 0 || !visual)
        return false;
    const auto width = unsigned(sourceWidth), height = unsigned(sourceHeight);
    if (XShmQueryExtension(display_)) {
        capture_ = XShmCreateImage(display_, visual, unsigned(depth), ZPixmap, nullptr, &shm_, width, height);
        if (capture_) {
            shm_.shmid = shmget(IPC_PRIVATE, size_t(capture_->bytes_per_line) * height, IPC_CREAT | 0600);
            if (shm_.shmid >= 0) {
                void* address = shmat(shm_.shmid, nullptr, 0);
                shm_.shmaddr = address == reinterpret_cast<void*>(-1) ? nullptr : static_cast<char*>(address);
                if (shm_.shmaddr) {
                    capture_->data = shm_.shmaddr;
                    shm_.readOnly = False;
                    // A server on another machine refuses the segment: the plain copy below then.
                    shmAttached_ = XShmAttach(display_, &shm_) && (XSync(display_, False), xerrortrap::Take(display_) == 0);
                }
                // Removed now, freed once both sides have let go of it.
                shmctl(shm_.shmid, IPC_RMID, nullptr);
            }
            if (!shmAttached_) {
                if (shm_.shmaddr)
                    shmdt(shm_.shmaddr);
                shm_.shmaddr = nullptr;
                capture_->data = nullptr;
                XDestroyImage(capture_);
                capture_ = nullptr;
            }
        }
    }
    if (!capture_) {
        capture_ = XCreateImage(display_, visual, unsigned(depth), ZPixmap, 0, nullptr, width, height, 32, 0);
        if (capture_) {
            plainPixels_.reset(new (std::nothrow) char[size_t(capture_->bytes_per_line) * height]);
            capture_->data = plainPixels_.get();
        }
    }
    // The copy and the cursor read 32-bit blue, green, red pixels, as every 24- and 32-bit visual has.
    if (capture_ && (!capture_->data || capture_->bits_per_pixel != 32 || capture_->red_mask != 0xff0000 ||
                     capture_->green_mask != 0xff00 || capture_->blue_mask != 0xff ||
                     capture_->byte_order != LSBFirst)) {
        if (shmAttached_) {
            XShmDetach(display_, &shm_);
            shmAttached_ = false;
        }
        capture_->data = nullptr;
        XDestroyImage(capture_);
        capture_ = nullptr;
    }
    return capture_ != nullptr;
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
    if (!capture_ || !source_)
        return false;
    // Both wait for the server's answer, so a failure (the window closed, or is not on the screen
    // as a whole) has arrived by the time they return.
    bool copied = shmAttached_
        ? XShmGetImage(display_, source_, capture_, 0, 0, AllPlanes) != 0
        : XGetSubImage(display_, source_, 0, 0, unsigned(sourceWidth), unsigned(sourceHeight), AllPlanes, ZPixmap,
                       capture_, 0, 0) != nullptr;
    return xerrortrap::Take(display_) == 0 && copied;
}

void CScreenGrabber::ReadCursorChanges()
{
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == fixesEvent_ + XFixesCursorNotify)
            cursorStale_ = true;
    }
}

void CScreenGrabber::DrawCursor()
{
    if (!capture_ || fixesEvent_ < 0)
        return;
    ReadCursorChanges();
    if (cursorStale_) {
        XFixesCursorImage* image = XFixesGetCursorImage(display_);
        xerrortrap::Take(display_);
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
    bool here = XQueryPointer(display_, source_, &root, &child, &rootX, &rootY, &x, &y, &buttons);
    if (xerrortrap::Take(display_) != 0 || !here)
        return;

    // The image's hot spot goes on the pointer; what falls outside the picture is cut off.
    const int left = x - cursorHotX_, top = y - cursorHotY_;
    const int x0 = left < 0 ? -left : 0, y0 = top < 0 ? -top : 0;
    const int x1 = std::min(cursorWidth_, sourceWidth - left), y1 = std::min(cursorHeight_, sourceHeight - top);
    for (int row = y0; row < y1; ++row) {
        const uint32_t* in = cursorPixels_.data() + size_t(row) * cursorWidth_;
        auto out = reinterpret_cast<uint8_t*>(capture_->data) + size_t(top + row) * capture_->bytes_per_line;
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
    if (!capture_ || !frame_)
        return false;
    auto pixels = reinterpret_cast<const uint8_t*>(capture_->data);
    if (WindowMode()) {
        CAreaScaler::Pack(pixels, size_t(capture_->bytes_per_line), sourceWidth, sourceHeight, frame_.get());
        return true;
    }
    if (!scaler_.Ready())
        return false;
    scaler_.Scale(pixels, size_t(capture_->bytes_per_line), frame_.get());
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
