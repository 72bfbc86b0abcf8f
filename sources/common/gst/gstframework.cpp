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
    constexpr int64_t kSecond = 10000000;  // in frame-time units of 100 ns
    if (avgTimePerFrame <= 0)
        return false;
    // Rounded up, never below the real rate: the engine leaves out pictures that come faster than the
    // rate it was told, so 12.3, 29.4 and 29.97 a second are told as 13, 30 and 30.
    int64_t rate = (kSecond + avgTimePerFrame - 1) / avgTimePerFrame;
    // A frame time is held in whole units, cut or rounded (1/30 s is 333333.3): a whole rate within one
    // unit of it is that rate, not the next one up.
    if (rate > 1 && (rate - 1) * (avgTimePerFrame + 1) >= kSecond)
        --rate;
    // A picture less often than once a second still needs a rate the encoder can open with.
    frameRate = static_cast<int32_t>(rate < 1 ? 1 : rate > INT32_MAX ? INT32_MAX : rate);
    return true;
}
