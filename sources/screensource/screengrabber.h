// The screen source's worker: copies the primary monitor (scaled to the record's size) or one
// window's outer frame (at its size at the start, black where it is off the screen or no longer
// reaches) from the X server, draws the pointer's cursor into it and hands each picture to the
// engine, once per frame period.
#pragma once

#include "areascaler.h"
#include "pacedworker.h"
#include "streamparams.h"

#include <cstdint>
#include <memory>
#include <vector>

class CScreenGrabber : public CPacedWorker {
public:
    // Does the whole set-up of the record's mode (grabWindow 0: screen, else that window). Never
    // fails as a whole: what could not be set up is reported, and a turn that needs it sends nothing.
    explicit CScreenGrabber(StreamParams* params);
    ~CScreenGrabber() override;

    // One turn's steps, in this order.
    bool Capture();     // the source's pixels into the capture picture
    void DrawCursor();  // the cursor image, its hot spot on the pointer
    bool GetFrame();    // the capture, scaled (screen) or as it is (window), into the frame
    void SendFrame();   // the frame to the engine

    void Report(int kind, intptr_t value);

    StreamParams* params;
    int32_t sourceWidth = 0;
    int32_t sourceHeight = 0;

    // The frame the engine gets: bottom-up packed BGR24 of the record's width x height.
    const uint8_t* Frame() const { return frame_.get(); }
    bool WindowMode() const { return params->grabWindow != 0; }

protected:
    uint32_t NextWaitMs() override;
    bool Turn() override;

private:
    // The X connection, the source window and the capture picture; Xlib's names stay out of this
    // header, since its macros clash with much else.
    struct XSide;

    bool OpenDisplay();
    // The primary monitor's part of the root: its origin into the X side, its size into width and
    // height (which hold the root's); both left as they are where there is no such monitor.
    void FindPrimaryMonitor(int* width, int* height);
    bool FindOuterFrame(unsigned long window);
    bool CreateCapture(void* visual, int depth);
    void ReportXError(int code);
    bool CaptureWindow();
    bool CaptureRect(int left, int top, int width, int height);
    void BlackenAround(int left, int top, int width, int height);
    void ReadCursorChanges();

    std::unique_ptr<XSide> x_;

    CAreaScaler scaler_;
    std::unique_ptr<uint8_t[]> frame_;
    size_t frameBytes_ = 0;

    // The cursor image, fetched again only when the server says it changed.
    bool cursorStale_ = true;
    int cursorWidth_ = 0, cursorHeight_ = 0, cursorHotX_ = 0, cursorHotY_ = 0;
    std::vector<uint32_t> cursorPixels_;  // premultiplied ARGB
};
