/*
 * Turns the record's capture flags into up to two running pipelines. The constructor publishes the
 * callbacks, opens a branch for each requested device by name, then runs both branches. The
 * destructor stops them before the tuner and the callbacks go.
 */
#include "capture.h"

#include "capturedevice.h"
#include "sourcebins.h"

#include <string>

namespace {

void ReportMissingDevice(const StreamParams* params, const char16_t* kind, const char16_t* name)
{
    std::u16string text = std::u16string(u"Cannot find the ") + kind + u" capture device \"" + name + u"\".";
    sourceframe::ReportText(params, text.c_str());
}

}  // namespace

CCaptureTransmitter::CCaptureTransmitter(StreamParams* params) : CTransmitter(params)
{
    // The callbacks go into the record before any pipeline takes them from there.
    if (params->videoCapture)
        PublishVideoIn();
    if (params->audioCapture)
        PublishAudioIn();
    if (!params->videoCapture && !params->audioCapture)
        return;
    if (!GstStartFramework()) {
        sourceframe::ReportText(params, u"Cannot start GStreamer.");
        return;
    }
    if (params->videoCapture)
        OpenVideo();
    if (params->audioCapture)
        OpenAudio();
    // Run returns false on a branch that was not opened, so one missing device does not keep the
    // other from playing.
    video_.Run();
    audio_.Run();
}

CCaptureTransmitter::~CCaptureTransmitter()
{
    // No callback may run once the base class destroys the callbacks.
    audio_.Stop();
    video_.Stop();
    // The record only borrows the tuner that tuner_ owns, so its pointer is cleared before the
    // object is destroyed.
    params->tuner = nullptr;
    params->tunerPresent = 0;
    tuner_.reset();
}

void CCaptureTransmitter::OpenVideo()
{
    FoundDevice device;
    if (!FindCaptureDevice(kVideoDeviceClass, GstRecordText(params->videoSourceName), device)) {
        ReportMissingDevice(params, u"video", params->videoSourceName);
        return;
    }
    std::string node = device.v4l2Path;
    if (!video_.Open(params, GstMedia::kVideo, MakeVideoSourceBin(device.element, *params),
                     static_cast<CCallback*>(params->videoCallback)))
        return;
    // Reached only once the pipeline is ready: a failed video open publishes no tuner. Devices
    // without a V4L2 node skip this too.
    if (!node.empty())
        tuner_ = CV4l2Tuner::Create(CV4l2Device::Open(node));
    if (tuner_) {
        params->tuner = tuner_.get();
        params->tunerPresent = 1;
    }
}

void CCaptureTransmitter::OpenAudio()
{
    FoundDevice device;
    if (!FindCaptureDevice(kAudioDeviceClass, GstRecordText(params->audioSourceName), device)) {
        ReportMissingDevice(params, u"audio", params->audioSourceName);
        return;
    }
    // Without a format there is nothing to convert to, and no bin will take the floating element,
    // so it is released here.
    if (!params->audioFormat) {
        DropElement(device.element);
        return;
    }
    audio_.Open(params, GstMedia::kAudio, MakeAudioSourceBin(device.element, *params->audioFormat),
                static_cast<CCallback*>(params->audioCallback));
}
