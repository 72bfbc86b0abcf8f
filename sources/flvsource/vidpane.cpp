#include "vidpane.h"

#include "flvformat.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {
const char16_t kEndOfStream[] = u"End of stream has been reached.";
const char16_t kReadErrors[] = u"Errors occur reading the stream.";
// Sound and pictures are paced each against its own kind: a file may carry its sound well ahead of or
// behind the pictures beside it, and judging one kind's step against the other's would start the pace
// again at every tag. A step forward longer than kMaxTimeJumpMs, or back by more than
// kMaxTimeStepBackMs, from the tag of the same kind before is a cut (a recording that was joined, a
// time stamp that wrapped): that kind's pace starts again at the tag rather than waiting for it or
// hurrying. A kind that starts (or starts again) within kMaxTimeStepBackMs of where the other kind's
// pace is shares it, so that a file's own interleaving keeps its time; one further off keeps a pace
// of its own.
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
    pace_[0] = pace_[1] = Pace();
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
    // The next tag is read once the clock has reached this one's time on its kind's pace. Other tags
    // (script data, sequence headers, which a file may stamp apart from its frames) leave at once.
    uint8_t block[flv::kTagBlockBytes + 1] = {};
    std::copy(file->tagHeader, file->tagHeader + flv::kTagBlockBytes, block);
    const bool bodyLeft = file->tagBody && file->tagBodySize > 0;
    if (bodyLeft)
        block[flv::kTagBlockBytes] = file->tagBody[0];
    const flv::TagKind tagKind = flv::ClassifyTag(block, flv::kTagBlockBytes + (bodyLeft ? 1 : 0));
    if (tagKind == flv::TagKind::Other || tagKind == flv::TagKind::AudioConfig ||
        tagKind == flv::TagKind::VideoConfig) {
        wait_ = 0;
        return true;
    }
    const uint8_t kind = flv::TagType(file->tagHeader);
    const int64_t time = file->timestamp;
    Pace& own = pace_[kind == flv::kTagVideo];
    const Pace& other = pace_[kind != flv::kTagVideo];
    const int64_t now = ElapsedMs();
    if (!own.started || own.last - time > kMaxTimeStepBackMs || time - own.last > kMaxTimeJumpMs) {
        if (other.started && std::abs(time - (other.time + now - other.startMs)) <= kMaxTimeStepBackMs) {
            own.time = other.time;
            own.startMs = other.startMs;
        } else if (!other.started && !own.started) {
            // The file's first tag: its time counts from the start of the playback, unless it lies
            // more than a step back's worth in (a file cut from a longer one, or one kind far ahead
            // of the other), which would hold everything back by that much.
            own.time = time > kMaxTimeStepBackMs ? time : 0;
            own.startMs = time > kMaxTimeStepBackMs ? now : 0;
        } else {
            own.time = time;
            own.startMs = now;
        }
        own.started = true;
    }
    own.last = time;
    int64_t wait = (time - own.time) - (ElapsedMs() - own.startMs);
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
