// A minimal plug-in for the entry-convention tests. It counts in the record it was opened with:
// clientCount = objects created, pushConnected = objects destroyed; its worker sets haveVideo
// while it runs, and its close joins the worker first.
#include "plugin.h"
#include "thread.h"

namespace {

class CTiny : public CThread {
public:
    explicit CTiny(StreamParams* params) : params_(params) {}
    ~CTiny() override
    {
        StopAndJoin();
        params_->haveVideo = 0;
        ++params_->pushConnected;
    }

protected:
    void Run() override
    {
        StoreShared(params_->haveVideo, 1);
        while (!StopRequested(1000)) {
        }
    }

private:
    StreamParams* params_;
};

CTiny* instance = nullptr;

}  // namespace

CASTDECK_EXPORT void _Open(StreamParams* params)
{
    if (instance)
        return;
    instance = new CTiny(params);
    ++params->clientCount;
    instance->Start(0);
    while (!LoadShared(params->haveVideo))
        std::this_thread::yield();
}

CASTDECK_EXPORT void _Close(StreamParams*)
{
    delete instance;
    instance = nullptr;
}
