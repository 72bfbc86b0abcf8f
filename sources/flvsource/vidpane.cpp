#include "vidpane.h"

#include "platform/clock.h"

#include <algorithm>
#include <new>

namespace {
const char16_t kEndOfStream[] = u"End of stream has been reached.";
const char16_t kReadErrors[] = u"Errors occur reading the stream.";
// A step forward longer than kMaxTimeJumpMs between two tags, or back by more than kMaxTimeStepBackMs,
// is a cut (a recording that was joined, a time stamp that wrapped): the pace starts again at that
// tag rather than waiting for it or hurrying. Smaller steps back are the interleaving of sound and
// pictures: they leave at once and the pace stays, which starting again at each would slow down.
constexpr int64_t kMaxTimeJumpMs = 10000;
constexpr int64_t kMaxTimeStepBackMs = 1000;
}  // namespace

CVidpane::CVidpane(StreamParams* record) : params(record)
{
    const char16_t* name = params->videoSourceName;
    if (IsRemoteName(name)) {
        auto remote = new (std::nothrow) CRemoteFile(params);
        remote_ = remote;
        reader_.reset(remote);
    } else {
        auto local = new (std::nothrow) CLocalFile(params);
        local_ = local;
        reader_.reset(local);
    }
    params->flvFile = reader_.get();
    StoreShared(params->status, reader_ ? reader_->Open(name) : 0);
}

CVidpane::~CVidpane()
{
    // The thread reads into the reader and the engine sends from it: both end before it goes.
    StopPlayback();
    StopAndJoin();
    if (reader_) {
        reader_->Close();
        params->flvFile = nullptr;
        reader_.reset();
    }
}

void CVidpane::StopPlayback()
{
    SignalStop();
    if (remote_)
        remote_->Abort();
    if (local_)
        local_->Abort();
    WaitFor(kThreadStopWaitMs);
}

int64_t CVidpane::ElapsedMs()
{
    clockTime = MonotonicMs();
    return clockTime - startTime;
}

void CVidpane::Begin()
{
    startTime = MonotonicMs();
    wait_ = 0;
    paceTime_ = 0;
    paceStartMs_ = 0;
    lastTime_ = 0;
}

bool CVidpane::Turn()
{
    CFlvFile* file = params->flvFile;
    int read = file ? file->ReadTag() : 0;
    if (read != 1) {
        // A read that the stop cut short ends without a word.
        if (!StopRequested(0))
            sourceframe::ReportText(params, read < 0 ? kEndOfStream : kReadErrors);
        return false;
    }
    if (INetworkCallback* engine = params->engine)
        engine->OnFlvTag();
    // The next tag is read once the clock has reached this one's time, counted from the last cut.
    const int64_t time = file->timestamp;
    if (lastTime_ - time > kMaxTimeStepBackMs || time - lastTime_ > kMaxTimeJumpMs) {
        paceTime_ = time;
        paceStartMs_ = ElapsedMs();
    }
    lastTime_ = time;
    int64_t wait = (time - paceTime_) - (ElapsedMs() - paceStartMs_);
    wait_ = static_cast<uint32_t>(std::clamp<int64_t>(wait, 0, UINT32_MAX));
    return true;
}

CFlvTransmitter::CFlvTransmitter(StreamParams* record) : CTransmitter(record)
{
    player.reset(new (std::nothrow) CVidpane(params));
    if (player)
        player->Start(0);  // also after a failed open: its first read tells the user
}

CFlvTransmitter::~CFlvTransmitter()
{
    if (player) {
        player->StopPlayback();
        player.reset();
    }
}
