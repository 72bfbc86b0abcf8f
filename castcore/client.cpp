#include "client.h"

#include "platform/clock.h"
#include "timeline.h"

#include <algorithm>
#include <cerrno>

int64_t ReceiverTimeline::Ms(int64_t atUs, int64_t startUs)
{
    int64_t ms = (atUs - startUs) / 1000;
    if (atUs < startUs && (atUs - startUs) % 1000 != 0)
        --ms;  // whole milliseconds down, also before the start
    return ms;
}

bool ReceiverTimeline::BeforeStart(int64_t atUs, int64_t startUs) const
{
    return Ms(atUs, startUs) < std::max<int64_t>(firstMs, 0);
}

int64_t ReceiverTimeline::Stamp(int64_t atUs, int64_t startUs, int64_t last)
{
    const int64_t ms = Ms(atUs, startUs);
    if (firstMs < 0)
        firstMs = std::max<int64_t>(ms, 0);
    return std::max({ms, firstMs, last + 1});
}

int64_t ReceiverTimeline::Audio(int64_t atUs, int64_t startUs)
{
    return lastAudioMs = Stamp(atUs, startUs, lastAudioMs);
}

namespace {

// How far a frame's stamp may go up to be a frame of its own: a frame a whole slot after the last one
// needs one millisecond, or two after one that went up itself.
constexpr int64_t kFrameNudgeMs = 2;

}  // namespace

int64_t ReceiverTimeline::Video(int64_t atUs, int64_t startUs, int32_t frameRate)
{
    const bool first = lastVideoMs < 0;
    int64_t ms = Stamp(atUs, startUs, lastVideoMs);
    if (frameRate > 0 && !first) {
        // In thousandths of a frame from the first stamp. The last frame's number, an edge rounded up;
        // the first millisecond whose number, an edge rounded down, is the next one.
        const int64_t rate = frameRate;
        const int64_t lastFrame = ((lastVideoMs - firstMs) * rate + 500) / 1000;
        const int64_t own = firstMs + ((lastFrame + 1) * 1000 - 499 + rate - 1) / rate;
        if (own > ms && own - ms <= kFrameNudgeMs)
            ms = own;
    }
    return lastVideoMs = ms;
}

int64_t ReceiverTimeline::File(bool audio, uint32_t fileMs, int64_t clockMs)
{
    int64_t at = int64_t(fileMs) + fileOffsetMs;
    if (!fileStarted || at < clockMs - kFileStrayMs || at > clockMs + kFileStrayMs) {
        fileStarted = true;
        fileOffsetMs = clockMs - int64_t(fileMs);
        at = clockMs;
    }
    if (audio)
        return lastAudioMs = std::max(at, lastAudioMs + 1);
    // Relayed video keeps the file's own times, equal ones included; it only never goes back.
    return lastVideoMs = std::max(at, lastVideoMs);
}

CClient::CClient()
    : connectTime(0), now(0), socket(INVALID_SOCKET), needsStart(0), needsKeyFrame(0), sendFailed(0), sendError(0)
{
}

void CClient::Open(SOCKET s)
{
    needsStart = 1;
    needsKeyFrame = 1;
    sendFailed = 0;
    sendError = 0;
    socket = s;
    connectTime = MonotonicUs();
    timeline = ReceiverTimeline();
}

void CClient::Close()
{
    if (socket != INVALID_SOCKET) {
        CloseSocket(socket);
        socket = INVALID_SOCKET;
    }
    connectTime = 0;
    needsStart = 0;
    needsKeyFrame = 0;
}

int CClient::Send(const uint8_t* bytes, int n)
{
    if (sendFailed)
        return 0;
    if (SendWhole(socket, bytes, static_cast<size_t>(n)))
        return 1;
    sendFailed = 1;
    sendError = errno;
    return 0;
}

int64_t CClient::ElapsedMs()
{
    now = MonotonicUs();
    return (now - connectTime) / 1000;
}

uint32_t CClient::AudioStamp(int64_t atUs) { return FlvTime(timeline.Audio(atUs, connectTime)); }

uint32_t CClient::VideoStamp(int64_t atUs, int32_t statedRate)
{
    return FlvTime(timeline.Video(atUs, connectTime, StreamedFrameRate(statedRate)));
}

uint32_t CClient::FileStamp(bool audio, uint32_t fileMs)
{
    return FlvTime(timeline.File(audio, fileMs, ElapsedMs()));
}
