#include "screentransmitter.h"

#include <new>

CScreenTransmitter::CScreenTransmitter(StreamParams* record) : CTransmitter(record)
{
    // Published like every source's, though nothing here delivers through it.
    PublishVideoIn();
    grabber.reset(new (std::nothrow) CScreenGrabber(record));
    if (grabber)
        grabber->Start(0);
}

CScreenTransmitter::~CScreenTransmitter()
{
    if (grabber) {
        grabber->Stop();
        grabber.reset();
    }
}
