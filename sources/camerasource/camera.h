// The camera plug-in's root object: one camera line, any address GStreamer can open (rtsp://,
// http:// MJPEG, ...), decoded and scaled to the stream's picture and handed to the engine.
#pragma once

#include "capturebranch.h"

#include <string>

class CCameraTransmitter : public CTransmitter {
public:
    explicit CCameraTransmitter(StreamParams* params);
    ~CCameraTransmitter() override;

private:
    CCaptureBranch video_;
};

// The address in a camera line: the line without the blanks around it. Empty when it is not an
// address GStreamer could take.
std::string CameraAddress(const char16_t (&line)[kTextChars]);
