#include "camera.h"

#include "sourcebins.h"

namespace {

// A camera is live: it is not read ahead while the pipeline waits, and its pictures are stamped as
// they arrive where the protocol carries no times of its own (HTTP MJPEG). Set before the pipeline
// starts, so that it plays as live from its first state change.
void MakeLive(GstElement* source)
{
    GObjectClass* type = G_OBJECT_GET_CLASS(source);
    if (g_object_class_find_property(type, "is-live"))
        g_object_set(source, "is-live", TRUE, nullptr);
    if (g_object_class_find_property(type, "do-timestamp"))
        g_object_set(source, "do-timestamp", TRUE, nullptr);
}

}  // namespace

std::string CameraAddress(const char16_t (&line)[kTextChars])
{
    std::string text = GstRecordText(line);
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    return gst_uri_is_valid(text.c_str()) ? text : std::string();
}

CCameraTransmitter::CCameraTransmitter(StreamParams* params) : CTransmitter(params)
{
    CCallback* callback = PublishVideoIn();
    if (!GstStartFramework()) {
        sourceframe::ReportText(params, u"Cannot start GStreamer.");
        return;
    }
    // The line is not shown back: camera addresses often carry a user name and password.
    std::string address = CameraAddress(params->videoSourceName);
    if (address.empty()) {
        sourceframe::ReportText(params, u"The camera line is not an address such as rtsp://host/path or "
                                        u"http://host/path.");
        return;
    }
    GError* error = nullptr;
    GstElement* source = gst_element_make_from_uri(GST_URI_SRC, address.c_str(), nullptr, &error);
    if (!source) {
        GstReportError(params, GstResult::Failed(error && error->message ? error->message : ""));
        if (error)
            g_error_free(error);
        return;
    }
    MakeLive(source);
    if (video_.Open(params, GstMedia::kVideo, MakeVideoSourceBin(source, *params), callback))
        video_.Run();
}

CCameraTransmitter::~CCameraTransmitter()
{
    // No callback may run once the base class destroys the callbacks.
    video_.Stop();
}
