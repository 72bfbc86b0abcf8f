#include "timeline.h"

#include <algorithm>

namespace {

constexpr int64_t kUsPerSecond = 1000000;

// a / b rounded to the nearest, halves up; b > 0.
int64_t RoundedDiv(int64_t a, int64_t b)
{
    int64_t q = a / b, r = a % b;
    if (r < 0) {
        --q;
        r += b;
    }
    return 2 * r >= b ? q + 1 : q;
}

}  // namespace

void VideoGrid::SetRate(int32_t framesPerSecond)
{
    framesPerSecond = std::clamp(framesPerSecond, 1, kMaxFrameRate);
    if (framesPerSecond == rate_)
        return;
    // The slot last taken becomes slot 0 of the new grid.
    if (started_) {
        originUs_ = SlotUs(lastSlot_);
        lastSlot_ = 0;
    }
    rate_ = framesPerSecond;
}

int64_t VideoGrid::SlotUs(int64_t slot) const { return originUs_ + slot * kUsPerSecond / rate_; }

bool VideoGrid::Place(int64_t clockUs, int64_t* slot)
{
    if (rate_ <= 0)
        SetRate(1);
    if (!started_) {
        started_ = true;
        originUs_ = clockUs;
        lastSlot_ = *slot = 0;
        return true;
    }
    const int64_t nearest = RoundedDiv((clockUs - originUs_) * rate_, kUsPerSecond);
    const int64_t taken = std::max(nearest, lastSlot_ + 1);
    const bool displaced = taken > nearest;
    const int64_t leadUs = SlotUs(taken) - clockUs, slotUs = kUsPerSecond / rate_;
    if (displaced && (leadUs > slotUs || (displaced_ && 4 * leadUs > 3 * slotUs)))
        return false;
    displaced_ = displaced;
    lastSlot_ = *slot = taken;
    return true;
}

void AudioClock::Start(uint32_t rate, int64_t clockUs)
{
    rate_ = rate;
    // Never at or before the block before (a new rate takes up from the old one).
    baseUs_ = std::max(clockUs, lastUs_ + 1);
    counted_ = 0;
    windowUs_ = clockUs;
    soonestUs_ = prevSoonestUs_ = clockUs - baseUs_;
}

int64_t AudioClock::Soonest(int64_t lateUs, int64_t clockUs)
{
    if (clockUs - windowUs_ >= kAudioWindowMs * 1000) {
        prevSoonestUs_ = soonestUs_;
        soonestUs_ = lateUs;
        windowUs_ = clockUs;
    } else {
        soonestUs_ = std::min(soonestUs_, lateUs);
    }
    return std::min(soonestUs_, prevSoonestUs_);
}

void AudioClock::Move(int64_t moveUs)
{
    baseUs_ += moveUs;
    // What the window saw is measured against the samples' place.
    soonestUs_ -= moveUs;
    prevSoonestUs_ -= moveUs;
}

int64_t AudioClock::Place(uint32_t samples, uint32_t rate, int64_t clockUs)
{
    if (rate == 0)
        return lastUs_ = std::max(clockUs, lastUs_ + 1);
    if (rate != rate_)
        Start(rate, clockUs);
    int64_t atUs = baseUs_ + static_cast<int64_t>(counted_ * kUsPerSecond / rate_);
    // A gap: the sound goes on from when it came.
    if (clockUs - atUs > kAudioStrayMs * 1000) {
        Start(rate, clockUs);
        atUs = baseUs_;
    }
    int64_t soonestUs = Soonest(clockUs - atUs, clockUs);
    int64_t capUs = lastLengthUs_ * kAudioLeanPercent / 100;
    int64_t moveUs = std::clamp(soonestUs, -capUs, capUs);
    // Never more than kAudioStrayMs ahead of its arrival.
    moveUs = std::min(moveUs, clockUs + kAudioStrayMs * 1000 - atUs);
    // Always after the block before.
    moveUs = std::max(moveUs, lastUs_ + 1 - atUs);
    Move(moveUs);
    atUs += moveUs;

    counted_ += samples;
    // Whole seconds go into the base, so the count (and its arithmetic) stays small however long the
    // stream runs.
    if (counted_ >= rate_) {
        baseUs_ += static_cast<int64_t>(counted_ / rate_) * kUsPerSecond;
        counted_ %= rate_;
    }
    lastUs_ = atUs;
    lastLengthUs_ = static_cast<int64_t>(uint64_t(samples) * kUsPerSecond / rate_);
    return atUs;
}

void SampleTimes::Add(int64_t firstSample, int64_t atUs)
{
    blocks_[next_] = {firstSample, atUs};
    next_ = (next_ + 1) % kBlocks;
    count_ = std::min(count_ + 1, kBlocks);
}

int64_t SampleTimes::At(int64_t sample, uint32_t rate) const
{
    if (count_ == 0 || rate == 0)
        return 0;
    const Block* from = nullptr;
    const Block* first = nullptr;
    for (int i = 0; i < count_; ++i) {
        const Block& b = blocks_[i];
        if (!first || b.firstSample < first->firstSample)
            first = &b;
        if (b.firstSample <= sample && (!from || b.firstSample > from->firstSample))
            from = &b;
    }
    if (!from)
        from = first;
    return from->atUs + (sample - from->firstSample) * kUsPerSecond / int64_t(rate);
}
