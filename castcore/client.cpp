#include "client.h"

#include "platform/clock.h"

#include <algorithm>
#include <cerrno>

bool ReceiverTimeline::Audio(uint32_t samples, uint32_t rate, int64_t clockMs, int64_t* ms)
{
    if (samples == 0 || rate == 0) {
        // Nothing to count by: the clock, kept rising.
        *ms = lastAudioMs = std::max(clockMs, lastAudioMs + 1);
        return true;
    }
    if (!audioStarted) {
        audioStarted = true;
        // Never before the video already sent: a relay that counts this receiver's time from its first
        // tag would otherwise have to hold the sound back to that tag's time.
        audioBaseMs = std::max({clockMs, lastAudioMs + 1, lastVideoMs});
        audioSamples = 0;
        audioRate = rate;
    } else if (rate != audioRate) {
        // The sound was reopened at another rate: what was counted so far becomes the new base.
        audioBaseMs += static_cast<int64_t>(audioSamples * 1000 / audioRate);
        audioSamples = 0;
        audioRate = rate;
    }
    int64_t frameMs = std::max<int64_t>(1, int64_t(samples) * 1000 / rate);
    int64_t at = audioBaseMs + static_cast<int64_t>(audioSamples * 1000 / audioRate);
    if (at + kAudioLagMs < clockMs) {
        // The source fell behind (a pause, lost sound): the frame starts at the clock again.
        audioBaseMs = clockMs;
        audioSamples = 0;
        at = clockMs;
    }
    if (at > clockMs + frameMs)
        return false;
    audioSamples += samples;
    *ms = lastAudioMs = at;
    return true;
}

int64_t ReceiverTimeline::Video(int64_t clockMs, int32_t framesPerSecond)
{
    int64_t at = std::max(clockMs, lastVideoMs);
    if (framesPerSecond > 0) {
        int64_t fps = framesPerSecond;
        int64_t slot = (clockMs * fps + 500) / 1000;
        while (slot * 1000 / fps <= lastVideoMs)
            ++slot;
        int64_t onGrid = slot * 1000 / fps;
        at = onGrid <= clockMs + kVideoAheadMs ? onGrid : std::max(lastVideoMs, clockMs);
    }
    return lastVideoMs = at;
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
    return Video(at);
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

int32_t CClient::ElapsedMs()
{
    now = MonotonicUs();
    int64_t elapsedUs = now - connectTime;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(elapsedUs / 1000)));
}

bool CClient::AudioStamp(uint32_t samples, uint32_t rate, uint32_t* ms)
{
    int64_t at = 0;
    if (!timeline.Audio(samples, rate, ElapsedMs(), &at))
        return false;
    *ms = static_cast<uint32_t>(at);
    return true;
}

uint32_t CClient::VideoStamp(int32_t framesPerSecond)
{
    return static_cast<uint32_t>(timeline.Video(ElapsedMs(), framesPerSecond));
}

uint32_t CClient::FileStamp(bool audio, uint32_t fileMs)
{
    return static_cast<uint32_t>(timeline.File(audio, fileMs, ElapsedMs()));
}
