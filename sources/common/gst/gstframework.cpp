#include "gstframework.h"

#include "errorhandler.h"
#include "platform/dynlib.h"
#include "platform/errortext.h"

bool GstStartFramework()
{
    static const bool started = [] {
        // The plug-ins that start the framework are unloaded at every stop; the framework's types stay
        // registered in the type system, so its libraries must stay too.
        for (const char* name : {"libgstreamer-1.0.so.0", "libgstbase-1.0.so.0", "libgstapp-1.0.so.0",
                                 "libgstvideo-1.0.so.0", "libgstaudio-1.0.so.0", "libgobject-2.0.so.0",
                                 "libglib-2.0.so.0"})
            PinLoadedLibrary(name);
        GError* error = nullptr;
        bool ok = gst_init_check(nullptr, nullptr, &error);
        if (error)
            g_error_free(error);
        return ok;
    }();
    return started;
}

void GstReportError(const StreamParams* params, const GstResult& result)
{
    if (result.Ok() || !params || !params->errorHandler)
        return;
    std::u16string text = Utf8ToUtf16(result.text);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r'))
        text.pop_back();
    if (text.empty())
        text = u"No error.";
    char16_t shown[CErrorHandler::kTextUnits];
    size_t n = text.copy(shown, CErrorHandler::kTextUnits - 1);
    shown[n] = 0;
    ForwardReport(params, CErrorHandler::kText, reinterpret_cast<intptr_t>(shown));
}

std::string GstRecordText(const char16_t (&field)[kTextChars])
{
    size_t n = 0;
    while (n < size_t(kTextChars) && field[n])
        ++n;
    return Utf16ToUtf8(std::u16string(field, n));
}

bool GstFrameRateFromFrameTime(int64_t avgTimePerFrame, int32_t& frameRate)
{
    if (avgTimePerFrame <= 0)
        return false;
    // Rounded: a rate of 29.97, 23.976 or 59.94 is told as 30, 24 or 60, never below the real one.
    int64_t rate = (10000000 + avgTimePerFrame / 2) / avgTimePerFrame;
    // A picture less often than once a second still needs a rate the encoder can open with.
    frameRate = static_cast<int32_t>(rate < 1 ? 1 : rate > INT32_MAX ? INT32_MAX : rate);
    return true;
}
