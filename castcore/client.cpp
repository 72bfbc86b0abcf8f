#include "client.h"

#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <climits>

bool ReceiverTimeline::Audio(uint32_t samples, uint32_t rate, int64_t clockMs, int64_t* ms)
{
    if (samples == 0 || rate == 0) {
        // Nothing to count by: the clock, kept rising.
        *ms = lastAudioMs = std::max(clockMs, lastAudioMs + 1);
        return true;
    }
    const int64_t clockUs = clockMs * 1000;
    if (!audioStarted) {
        audioStarted = true;
        // Never before the video already sent: a relay that counts this receiver's time from its first
        // tag would otherwise have to hold the sound back to that tag's time.
        audioBaseUs = std::max({clockMs, lastAudioMs + 1, lastVideoMs}) * 1000;
        audioSamples = 0;
        audioRate = rate;
        audioStartMs = audioTopAtMs = audioInPlaceMs = clockMs;
        audioLeadUs = audioLowLeadUs = audioTopLeadUs = audioPrevTopUs = audioBaseUs - clockUs;
        audioLateTopUs = INT64_MIN;
    } else if (rate != audioRate) {
        // The sound was reopened at another rate: what was counted so far becomes the new base.
        audioBaseUs += static_cast<int64_t>(audioSamples * 1000000 / audioRate);
        audioSamples = 0;
        audioRate = rate;
    }
    const int64_t frameUs = static_cast<int64_t>(uint64_t(samples) * 1000000 / rate);
    int64_t atUs = audioBaseUs + static_cast<int64_t>(audioSamples * 1000000 / audioRate);
    int64_t leadUs = atUs - clockUs;
    // The highest lead of the last one or two bursts' time: frames handed over late (a stall) do not
    // lower it, a source that drifts moves it.
    if (clockMs - audioTopAtMs >= kAudioBurstMs) {
        audioPrevTopUs = audioTopLeadUs;
        audioTopLeadUs = INT64_MIN;
        audioTopAtMs = clockMs;
    }
    audioTopLeadUs = std::max(audioTopLeadUs, leadUs);
    bool settling = clockMs - audioStartMs < kAudioSettleMs;
    if (settling) {
        audioLeadUs = std::max(audioLeadUs, leadUs);
        audioLowLeadUs = std::min(audioLowLeadUs, leadUs);
    }

    int64_t moveUs = 0;
    if (leadUs >= audioLeadUs - kAudioLagMs * 1000) {
        audioInPlaceMs = clockMs;
        audioLateTopUs = INT64_MIN;
    } else {
        audioLateTopUs = std::max(audioLateTopUs, leadUs);
    }
    if (leadUs < audioLeadUs - kAudioBurstMs * 1000) {
        // A gap (a pause, lost sound): the first frame after it starts a burst, so it goes where the
        // first frames of bursts went at the start.
        moveUs = audioLowLeadUs - leadUs;
    } else if (clockMs - audioInPlaceMs > kAudioBurstMs) {
        // Behind for longer than any burst: the latest sound's highest lead goes back to the usual one.
        moveUs = audioLeadUs - audioLateTopUs;
    } else if (leadUs > audioLeadUs + kAudioBurstMs * 1000) {
        // A source far faster than its rate: squeezed in at the furthest a burst may lead.
        moveUs = audioLeadUs + kAudioBurstMs * 1000 - leadUs;
    }
    if (moveUs != 0) {
        audioBaseUs += moveUs;
        atUs += moveUs;
        audioTopLeadUs = audioPrevTopUs = leadUs + moveUs;
        audioInPlaceMs = clockMs;
        audioLateTopUs = INT64_MIN;
    }

    int64_t at = std::max(atUs / 1000, lastAudioMs + 1);
    audioSamples += samples;
    // Whole seconds go into the base, so the count (and its arithmetic) stays small however long the
    // receiver is connected.
    if (audioSamples >= audioRate) {
        audioBaseUs += static_cast<int64_t>(audioSamples / audioRate) * 1000000;
        audioSamples %= audioRate;
    }
    // The next frame leans towards the lead learnt at the start when the source's clock drifts.
    if (!settling) {
        int64_t driftUs = std::max(audioTopLeadUs, audioPrevTopUs) - audioLeadUs;
        if (driftUs > kAudioSlackMs * 1000)
            audioBaseUs -= frameUs * kAudioLeanPercent / 100;
        else if (driftUs < -kAudioSlackMs * 1000)
            audioBaseUs += frameUs * kAudioLeanPercent / 100;
    }
    *ms = lastAudioMs = at;
    return true;
}

int64_t ReceiverTimeline::Video(int64_t clockMs, int32_t framesPerSecond)
{
    if (framesPerSecond <= 0) {
        lastVideoMs = std::max(clockMs, lastVideoMs + 1);
        lastVideoUs = lastVideoMs * 1000;
        return lastVideoMs;
    }
    int64_t stepUs = 1000000 / framesPerSecond;
    // From its second second on, a source that hands over frames faster than its rate says (a rate
    // cut to a whole number, a pace of whole milliseconds) sets the grid by its own average pace, so
    // that its frames do not run ahead of the clock. A burst and the stall before it cancel out.
    if (videoSettledMs < 0)
        videoSettledMs = clockMs + kVideoSettleMs;
    // The pace is measured from the frame of the first second that came earliest for its place: from
    // one that came late (a stall, then the held frames at once) a steady source would look faster
    // than it is.
    const int64_t index = videoCounted++;
    const int64_t earlyUs = clockMs * 1000 - index * stepUs;
    if (index == 0 || (clockMs < videoSettledMs && earlyUs < videoRefEarlyUs)) {
        videoRefMs = clockMs;
        videoRefIndex = index;
        videoRefEarlyUs = earlyUs;
    }
    if (clockMs >= videoSettledMs && index - videoRefIndex >= framesPerSecond) {
        int64_t averageUs = (clockMs - videoRefMs) * 1000 / (index - videoRefIndex);
        // A thousandth under the measured pace, so that what the measure got wrong is caught up.
        if (averageUs * 1000 < stepUs * 998)
            stepUs = std::max<int64_t>(1000, averageUs - averageUs / 1000);
    }
    // The grid runs on from the frame before, a slot a frame: the slot nearest the clock, or the next
    // one. Every frame has a slot of its own, since readers that count time in frames take two in one
    // slot for a fault.
    const int64_t clockUs = clockMs * 1000;
    int64_t at = clockUs;
    if (lastVideoUs >= 0) {
        int64_t slots = clockUs > lastVideoUs ? (clockUs - lastVideoUs + stepUs / 2) / stepUs : 0;
        at = lastVideoUs + std::max<int64_t>(1, slots) * stepUs;
    }
    // A burst longer than kVideoAheadMs: the rest a millisecond apart rather than further ahead.
    if (at - clockUs > kVideoAheadMs * 1000)
        at = std::max(clockUs, lastVideoUs + 1000);
    lastVideoMs = std::max(at / 1000, lastVideoMs + 1);
    lastVideoUs = std::max(at, lastVideoMs * 1000);
    return lastVideoMs;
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
    lastVideoMs = std::max(at, lastVideoMs);
    lastVideoUs = lastVideoMs * 1000;
    return lastVideoMs;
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

uint32_t CClient::AudioStamp(uint32_t samples, uint32_t rate)
{
    int64_t at = 0;
    timeline.Audio(samples, rate, ElapsedMs(), &at);
    return FlvTime(at);
}

uint32_t CClient::VideoStamp(int32_t framesPerSecond)
{
    return FlvTime(timeline.Video(ElapsedMs(), framesPerSecond));
}

uint32_t CClient::FileStamp(bool audio, uint32_t fileMs)
{
    return FlvTime(timeline.File(audio, fileMs, ElapsedMs()));
}
