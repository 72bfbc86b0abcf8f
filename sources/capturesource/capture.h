// The capture plug-in's root object: the video and audio capture devices the record names, each
// in a pipeline of its own that hands its samples to the engine, and the video device's TV tuner.
#pragma once

#include "capturebranch.h"
#include "v4l2tuner.h"

#include <memory>

class CCaptureTransmitter : public CTransmitter {
public:
    // Both slots of the program name this one library: the first open takes both devices that the
    // record's capture flags ask for.
    explicit CCaptureTransmitter(StreamParams* params);
    ~CCaptureTransmitter() override;

private:
    void OpenVideo();
    void OpenAudio();

    CCaptureBranch video_, audio_;
    std::unique_ptr<CV4l2Tuner> tuner_;
};
