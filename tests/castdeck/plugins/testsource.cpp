// A stand-in video source for the program's end-to-end test while the picture source is not built
// in this tree: delivers a moving bar pattern at the record's size and frame rate.
#include "plugin.h"
#include "thread.h"

#include <vector>

namespace {

class CBars : public CThread {
public:
    explicit CBars(StreamParams* params)
        : params_(params), frame_(static_cast<size_t>(params->width) * params->height * 3)
    {
    }
    ~CBars() override
    {
        SignalStop();
        WaitFor(30000);
    }

protected:
    void Run() override
    {
        const int rate = params_->frameRate > 0 ? params_->frameRate : 10;
        for (int turn = 0; !StopRequested(1000 / rate); ++turn) {
            const int w = params_->width, h = params_->height;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    uint8_t* pixel = &frame_[(static_cast<size_t>(y) * w + x) * 3];
                    int bar = ((x + turn * 4) / 32) % 3;
                    pixel[0] = bar == 0 ? 230 : 30;
                    pixel[1] = bar == 1 ? 230 : 30;
                    pixel[2] = bar == 2 ? 230 : 30;
                }
            if (INetworkCallback* engine = params_->engine)
                engine->OnVideoFrame(frame_.data(), static_cast<int>(frame_.size()));
        }
    }

private:
    StreamParams* params_;
    std::vector<uint8_t> frame_;
};

CBars* instance = nullptr;

}  // namespace

CASTDECK_EXPORT void _Open(StreamParams* params)
{
    if (instance || params->width <= 0 || params->height <= 0)
        return;
    instance = new CBars(params);
    instance->Start(0);
}

CASTDECK_EXPORT void _Close(StreamParams*)
{
    delete instance;
    instance = nullptr;
}
