// The screen source's root object: publishes the (unused) video callback and runs one grabber.
#pragma once

#include "screengrabber.h"
#include "sourceframe.h"

#include <memory>

class CScreenTransmitter : public CTransmitter {
public:
    explicit CScreenTransmitter(StreamParams* record);
    ~CScreenTransmitter() override;

    std::unique_ptr<CScreenGrabber> grabber;
};
