// The engine's time line: when the content of each video frame and each sound block was made, in
// microseconds of the monotonic clock. It is decided once for the stream, before anything is encoded,
// so every receiver gets the same frames with the same times; each counts them from its own start
// (ReceiverTimeline). A frame is taken to be made no later than it is handed over; a sound block is
// placed by the moment its first sample was made (the engine: every source hands a block over once
// its last sample is made or due, so its first one was made a block's length before).
#pragma once

#include <cstdint>

// FLV stamps count milliseconds, so a finer grid than a frame a millisecond could not be told apart.
// A higher stated rate (a media file's caps may say anything) is streamed at this one.
constexpr int32_t kMaxFrameRate = 1000;

// The rate a stated one (above 0) is streamed at.
inline int32_t StreamedFrameRate(int32_t stated) { return stated < kMaxFrameRate ? stated : kMaxFrameRate; }

// How far back the soonest arrivals are looked for: the least of the current and the last window.
// Frames: a second, so that jitter shows its whole spread. Sound: half a second, so that the place
// follows a sound card's drifting clock closely (2% is 10 ms a window).
constexpr int64_t kSoonestWindowMs = 1000;
constexpr int64_t kAudioWindowMs = 500;

// The least of values seen over the last one or two windows: what came soonest for its place, as both
// the grid and the sound clock follow it.
class SoonestWindow {
public:
    explicit SoonestWindow(int64_t windowMs) : windowUs_(windowMs * 1000) {}
    void Reset(int64_t valueUs, int64_t clockUs);
    // Takes a value seen at clockUs; the least of this window and the one before.
    int64_t Add(int64_t valueUs, int64_t clockUs);
    // The place the values were measured against moved by moveUs.
    void Shift(int64_t moveUs);

private:
    int64_t windowUs_;
    int64_t startUs_ = 0;
    int64_t least_ = 0;
    int64_t previous_ = 0;
};

// Video on a grid of the stated rate, held to the clock. Every frame's time is a slot of the grid,
// a whole number of frame intervals after the first frame's, but for one move of less than half a
// slot after kGridMoveMs and kGridMoveFrames, once readers have guessed the rate from the first
// frames, so a reader that counts time in frames (as ffmpeg does) finds each on a frame of its own.
// No two frames come less than a slot apart, the move included: that reader could round two such
// frames to one. So the grid moves later at once, but earlier only across a slot it leaves empty (a
// frame given up, once), and not at all to gain less than kGridEarlierLeastUs or an eighth of a
// slot; it starts a quarter slot (kGridStartAheadUs at most) before the first frame, which often
// comes late, so that the move is most often later. Which slot a frame takes follows the phase of
// the frames that came soonest for their slots (leaning a little each frame; fast over the first
// kSoonestWindowMs, where it settles; the grid moves to it): the latest slot at or before its
// hand-over by that phase (not passing the next free slot by for a quarter slot), or the first free
// one after it. So hand-over jitter of up to half a frame interval keeps every frame in a slot of
// its own, and the phase stays within about half a slot of where it settled: a source a little
// slower than its rate passes a slot by now and then. A frame is left out only when more frames
// come than the rate has slots: when its slot would lead its phase by more than a slot, or by more
// than half a slot right after a frame that was pushed past its own slot too (a burst after a stall
// costs frames, not sync; a source faster than its rate comes out at the rate).
constexpr int64_t kGridLeanUpDivisor = 64;     // later: a slot's 1/64 a frame
constexpr int64_t kGridLeanDownDivisor = 256;  // earlier: a slot's 1/256, so a faster source is not followed
constexpr int64_t kGridSettleDivisor = 16;     // earlier while settling
constexpr int64_t kGridMoveMs = 2000;          // the grid is moved to the settled phase after this
constexpr int64_t kGridMoveFrames = 50;        // and this many frames
constexpr int64_t kGridEarlierLeastUs = 5000;  // a move earlier must gain this much, or a slot's 1/8
constexpr int64_t kGridStartAheadUs = 10000;   // the grid's start before the first frame, at most

class VideoGrid {
public:
    // The rate of the frames from now on, 1 to kMaxFrameRate; the grid goes on from the last slot.
    void SetRate(int32_t framesPerSecond);
    // A frame handed over at clockUs: true with its slot's number in *slot (rising), false when it is
    // to be left out.
    bool Place(int64_t clockUs, int64_t* slot);
    // The time of a slot.
    int64_t SlotUs(int64_t slot) const;

private:
    int64_t SlotLengthUs() const;

    int32_t rate_ = 0;
    bool started_ = false;
    int64_t originUs_ = 0;  // the time of slot 0
    int64_t lastSlot_ = 0;
    int64_t startUs_ = 0;     // the first frame's hand-over
    int64_t phaseUs_ = 0;     // where the frames come against the grid
    int64_t homeUs_ = 0;      // where the phase settled over the first window
    int64_t settlingFrames_ = 1;  // frames handed over in it
    bool faster_ = false;     // more came in it than it had slots
    bool moved_ = false;      // the grid was moved to that phase
    int64_t framesSeen_ = 0;  // frames handed over since the first
    bool displaced_ = false;  // the last frame placed was pushed past its own slot
    bool gap_ = false;        // the grid moved earlier: the next frame leaves a slot empty
    bool passing_ = false;    // the phase came a slot on: the next frame passes a slot by
    SoonestWindow soonest_{kSoonestWindowMs};  // how long after its slot each frame came
};

// Sound stamped by its samples: a block's first sample comes its predecessors' length after theirs.
// The samples' place on the clock follows the blocks that arrived soonest for their place (sound is
// made no later than it is handed over, so those bound it best): the stamps lean towards the soonest
// of the last one or two windows by at most kAudioLeanPercent of a block's length a block, so they
// always rise and follow a source clock that runs fast or slow; no block is placed after its arrival.
// Sound later than kAudioLateMs for its place is either held back (a busy system, a burst: it then
// comes faster than real time until it has caught up, and keeps the place its samples give it,
// however long the delay) or comes after sound that was lost (it then comes at real time and never
// catches up): every kAudioCheckMs it is asked whether it caught up by kAudioCatchUpPercent of the
// time that passed, and if not, it is put at its place at once. No block is ever left out.
constexpr int64_t kAudioLeanPercent = 30;
constexpr int64_t kAudioLateMs = 100;
constexpr int64_t kAudioCheckMs = 300;
constexpr int64_t kAudioCatchUpPercent = 20;

class AudioClock {
public:
    // A block of samples (per channel) at rate whose first sample was made at clockUs at the latest:
    // the time it is given. The first block, and the first at another rate, is taken as made then.
    int64_t Place(uint32_t samples, uint32_t rate, int64_t clockUs);

private:
    void Start(uint32_t rate, int64_t clockUs);
    // Moves the samples' place by moveUs.
    void Move(int64_t moveUs);
    // A block late by lateUs while sound is watched for catching up: true with the move of the
    // samples' place (after a loss) in *moveUs, or false when it has caught up and is placed as usual.
    bool Catching(int64_t lateUs, int64_t clockUs, int64_t* moveUs);

    uint32_t rate_ = 0;
    int64_t baseUs_ = 0;        // the time of the first counted sample
    uint64_t counted_ = 0;      // samples counted since then (less than a second's)
    int64_t lastUs_ = -1;       // the time of the last block
    int64_t lastLengthUs_ = 0;  // and its length
    SoonestWindow soonest_{kAudioWindowMs};  // how late each block came for its place
    // Sound that came late: since when it is watched, how late it was then, and the least since.
    bool catching_ = false;
    int64_t checkUs_ = 0;
    int64_t checkLateUs_ = 0;
    int64_t leastLateUs_ = 0;
};

// The times of the last few blocks given to the audio encoder, by the number of their first sample
// since it opened, for the frames it lets out later: an encoded frame's first sample is its time.
// Encoders stamp their frames by their input less their own delay (AAC's priming, MP3's encoder and
// decoder delay), so a frame before the first block is timed before it.
class SampleTimes {
public:
    void Add(int64_t firstSample, int64_t atUs);
    // The time of sample at rate, from the latest block that starts at or before it (or the first one
    // kept); 0 when none is kept.
    int64_t At(int64_t sample, uint32_t rate) const;
    void Clear() { count_ = next_ = 0; }

private:
    static constexpr int kBlocks = 8;  // far more than an encoder's delay
    struct Block {
        int64_t firstSample;
        int64_t atUs;
    };
    Block blocks_[kBlocks] = {};
    int count_ = 0;
    int next_ = 0;
};
