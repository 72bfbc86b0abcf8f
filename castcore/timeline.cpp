#include "timeline.h"

#include <algorithm>

namespace {

constexpr int64_t kUsPerSecond = 1000000;

// a / b rounded down; b > 0.
int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return a % b < 0 ? q - 1 : q;
}

}  // namespace

void SoonestWindow::Reset(int64_t valueUs, int64_t clockUs)
{
    startUs_ = clockUs;
    least_ = previous_ = valueUs;
}

int64_t SoonestWindow::Add(int64_t valueUs, int64_t clockUs)
{
    if (clockUs - startUs_ >= windowUs_) {
        previous_ = least_;
        least_ = valueUs;
        startUs_ = clockUs;
    } else {
        least_ = std::min(least_, valueUs);
    }
    return std::min(least_, previous_);
}

void SoonestWindow::Shift(int64_t moveUs)
{
    least_ -= moveUs;
    previous_ -= moveUs;
}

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
    phaseUs_ = homeUs_ = 0;
    displaced_ = passing_ = faster_ = gap_ = false;
    rate_ = framesPerSecond;
}

int64_t VideoGrid::SlotUs(int64_t slot) const { return originUs_ + slot * kUsPerSecond / rate_; }

int64_t VideoGrid::SlotLengthUs() const { return kUsPerSecond / rate_; }

bool VideoGrid::Place(int64_t clockUs, int64_t* slot)
{
    if (rate_ <= 0)
        SetRate(1);
    if (!started_) {
        started_ = true;
        // A source's first frame tends to come late (it is starting up), and the grid moves earlier
        // only at the cost of a frame: it starts a little before the first frame, so that its move to
        // where the frames settle is most often later.
        const int64_t aheadUs = std::min(SlotLengthUs() / 4, kGridStartAheadUs);
        startUs_ = clockUs;
        originUs_ = clockUs - aheadUs;
        phaseUs_ = homeUs_ = 0;
        soonest_.Reset(aheadUs, clockUs);
        lastSlot_ = *slot = 0;
        return true;
    }
    const int64_t slotUs = SlotLengthUs();
    // The phase the frames settle on over the first window is the one they then stay around, unless
    // more frames came in it than it had slots: a source faster than its rate has no phase of its own.
    const bool settling = clockUs - startUs_ < kSoonestWindowMs * 1000;
    if (settling) {
        ++settlingFrames_;
    } else if (settlingFrames_ > 0) {
        if (settlingFrames_ > kSoonestWindowMs * rate_ / 1000 + 2) {
            homeUs_ = 0;
            faster_ = true;
        }
        settlingFrames_ = 0;
    }
    // The grid is moved once to that phase, by less than half a slot (3/8 at most), once readers have
    // guessed the frame rate from the first frames (ffmpeg looks at the first 40: a shorter or longer
    // interval among them would throw its guess, and two frames would round to one). Its frames then
    // stay a frame of their own.
    ++framesSeen_;
    if (!moved_ && clockUs - startUs_ >= kGridMoveMs * 1000 && framesSeen_ > kGridMoveFrames) {
        moved_ = true;
        const int64_t nearUs = phaseUs_ - FloorDiv(phaseUs_ + slotUs / 2, slotUs) * slotUs;
        int64_t moveUs = std::clamp(nearUs, -3 * slotUs / 8, 3 * slotUs / 8);
        // Earlier, the next frame would come less than a slot after the last one: it leaves a slot
        // empty instead, which is worth a frame only for more than a few milliseconds.
        if (moveUs < 0 && -moveUs < std::min(kGridEarlierLeastUs, slotUs / 8))
            moveUs = 0;
        gap_ = moveUs < 0;
        originUs_ += moveUs;
        phaseUs_ = nearUs - moveUs;
        homeUs_ = 0;
    }
    // Where the frames of each slot come: the slots as the source's phase has them.
    auto phased = [&](int64_t n) { return SlotUs(n) + phaseUs_; };
    int64_t at = FloorDiv((clockUs - originUs_ - phaseUs_) * rate_, kUsPerSecond);
    // Up to a quarter slot into the slot after the next free one: that one is not passed by, unless
    // the phase has just come a slot on.
    if (at == lastSlot_ + 2 && !passing_ && !gap_ && 4 * (clockUs - phased(at)) < slotUs)
        at = lastSlot_ + 1;
    passing_ = false;
    const int64_t taken = std::max(at, lastSlot_ + (gap_ ? 2 : 1));
    const int64_t leadUs = phased(taken) - clockUs;
    const bool displaced = leadUs > 0;
    // Half a slot early for the slot after the empty one is a frame for the empty one: given up.
    if (leadUs > slotUs || (displaced && (displaced_ || gap_) && 2 * leadUs > slotUs))
        return false;
    displaced_ = displaced;
    gap_ = false;
    // Earlier: quickly while settling on the first frames' phase, then only a little, and not at all
    // for a source faster than its rate (its extra frames are left out, not followed).
    const int64_t downUs = faster_ ? 0 : slotUs / (settling ? kGridSettleDivisor : kGridLeanDownDivisor);
    const int64_t moveUs = std::clamp(soonest_.Add(-leadUs, clockUs), -downUs, slotUs / kGridLeanUpDivisor);
    phaseUs_ += moveUs;
    soonest_.Shift(moveUs);
    // The phase stays within about half a slot of where it settled: a source slower than its rate
    // passes a slot by, one faster comes to a slot already taken; a sixteenth of a slot either way
    // keeps a phase that wavers at the edge from passing back and forth. While settling, within a slot
    // of the first frame's: jitter of up to half a slot is settled on without passing a slot.
    const int64_t edgeUs = settling ? slotUs - slotUs / 16 : slotUs / 2 + slotUs / 16;
    if (phaseUs_ >= homeUs_ + edgeUs) {
        phaseUs_ -= slotUs;
        passing_ = true;
    } else if (phaseUs_ < homeUs_ - edgeUs) {
        phaseUs_ += slotUs;
    }
    if (settling)
        homeUs_ = phaseUs_;
    lastSlot_ = *slot = taken;
    return true;
}

void AudioClock::Start(uint32_t rate, int64_t clockUs)
{
    rate_ = rate;
    // Never at or before the block before (a new rate takes up from the old one).
    baseUs_ = std::max(clockUs, lastUs_ + 1);
    counted_ = 0;
    catching_ = false;
    soonest_.Reset(clockUs - baseUs_, clockUs);
}

void AudioClock::Move(int64_t moveUs)
{
    baseUs_ += moveUs;
    // What the window saw is measured against the samples' place.
    soonest_.Shift(moveUs);
}

bool AudioClock::Catching(int64_t lateUs, int64_t clockUs, int64_t* moveUs)
{
    *moveUs = 0;
    if (!catching_) {
        catching_ = true;
        checkUs_ = clockUs;
        checkLateUs_ = leastLateUs_ = lateUs;
        return true;
    }
    leastLateUs_ = std::min(leastLateUs_, lateUs);
    // Caught up: it was held back, and keeps its place.
    if (lateUs <= kAudioLateMs * 1000 / 2) {
        catching_ = false;
        return false;
    }
    const int64_t elapsedUs = clockUs - checkUs_;
    if (elapsedUs < kAudioCheckMs * 1000)
        return true;
    // Still catching up faster than real time: a backlog, watched on.
    if ((checkLateUs_ - leastLateUs_) * 100 >= elapsedUs * kAudioCatchUpPercent) {
        checkUs_ = clockUs;
        checkLateUs_ = leastLateUs_ = lateUs;
        return true;
    }
    // Coming at real time: what is missing was lost. The soonest of it since is on time.
    catching_ = false;
    *moveUs = leastLateUs_;
    soonest_.Reset(lateUs, clockUs);
    return true;
}

int64_t AudioClock::Place(uint32_t samples, uint32_t rate, int64_t clockUs)
{
    if (rate == 0)
        return lastUs_ = std::max(clockUs, lastUs_ + 1);
    if (rate != rate_)
        Start(rate, clockUs);
    int64_t atUs = baseUs_ + static_cast<int64_t>(counted_ * kUsPerSecond / rate_);
    const int64_t lateUs = clockUs - atUs;
    int64_t moveUs = 0;
    if (!((catching_ || lateUs > kAudioLateMs * 1000) && Catching(lateUs, clockUs, &moveUs))) {
        const int64_t leastUs = soonest_.Add(lateUs, clockUs);
        const int64_t capUs = lastLengthUs_ * kAudioLeanPercent / 100;
        moveUs = std::clamp(leastUs, -capUs, capUs);
    }
    // Never after its arrival: sound is made no later than it is handed over. A first block that came
    // late, its followers at once, is followed by stamps that crowd, not by sound that stays late.
    moveUs = std::min(moveUs, clockUs - atUs);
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
