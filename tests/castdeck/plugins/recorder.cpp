// A plug-in that says on the status line what it was asked to do and what the record held then:
// built under every plug-in file name the program loads, so that a start and a stop can be read back
// in order. The engine's stand-in publishes an engine that ignores what it is given; the capture
// stand-in publishes a tuner flag and has the two properties entries, which report the owner window.
#include "errorhandler.h"
#include "platform/errortext.h"
#include "plugin.h"

#include <dlfcn.h>

#include <string>

namespace {

class CIgnoringEngine : public INetworkCallback {
public:
    void OnVideoFrame(uint8_t*, int) override {}
    void OnAudioBlock(const uint8_t*, int) override {}
    void OnFlvTag() override {}
    void OnVideoFormat() override {}
    void OnAudioFormat() override {}
};

bool opened = false;
StreamParams* openedWith = nullptr;

std::string Name()
{
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&Name), &info);
    std::string path = info.dli_fname ? info.dli_fname : "?";
    return path.substr(path.rfind('/') + 1);
}

void Say(StreamParams* params, const std::string& text)
{
    std::u16string wide = Utf8ToUtf16(text);
    ForwardReport(params, CErrorHandler::kText, reinterpret_cast<intptr_t>(wide.c_str()));
}

}  // namespace

CASTDECK_EXPORT void _Open(StreamParams* params)
{
    const std::string name = Name();
    if (opened) {
        Say(params, "again " + name);
        return;
    }
    opened = true;
    openedWith = params;
    std::string line = "open " + name + " engine=" + (params->engine ? "1" : "0");
    if (name != "castcore.so" && name != "webplayer.so") {
        line += " v=" + Utf16ToUtf8(params->videoSourceName) + " a=" + Utf16ToUtf8(params->audioSourceName) +
                " vc=" + std::to_string(params->videoCapture) + " ac=" + std::to_string(params->audioCapture);
    }
    Say(params, line);
    if (name == "castcore.so")
        params->engine = new CIgnoringEngine();
    if (name == "capturesource.so")
        params->tunerPresent = 1;
}

CASTDECK_EXPORT void _Close(StreamParams* params)
{
    const std::string name = Name();
    if (!opened) {
        Say(params, "idle " + name);
        return;
    }
    opened = false;
    openedWith = nullptr;
    Say(params, "close " + name + " status=" + std::to_string(LoadShared(params->status)));
    if (name == "castcore.so") {
        delete params->engine;
        params->engine = nullptr;
    }
}

#ifdef RECORDER_PROPERTIES
CASTDECK_EXPORT void _VideoProperties(WindowHandle owner)
{
    if (openedWith)
        Say(openedWith, "video properties " + Name() + " owner=" + std::to_string(owner));
}

CASTDECK_EXPORT void _AudioProperties(WindowHandle owner)
{
    if (openedWith)
        Say(openedWith, "audio properties " + Name() + " owner=" + std::to_string(owner));
}
#endif
