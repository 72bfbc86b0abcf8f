// The engine's time line: when the content of each video frame and each sound block was made, in
// microseconds of the monotonic clock. It is decided once for the stream, before anything is encoded,
// so every receiver gets the same frames with the same times; each counts them from its own start
// (ReceiverTimeline). A frame is taken to be made no later than it is handed over; a sound block is
// placed by the moment its caller takes it to be made (the engine: its middle at its hand-over).
#pragma once

#include <cstdint>

// FLV stamps count milliseconds, so a finer grid than a frame a millisecond could not be told apart.
// A higher stated rate (a media file's caps may say anything) is streamed at this one.
constexpr int32_t kMaxFrameRate = 1000;

// Video on a grid of the stated rate, held to the clock. A frame takes the slot nearest the clock, or
// the first free one after it: no two frames share a slot, since readers that count time in frames
// take that for a fault. A frame whose slot would lead the clock by more than a slot is left out, so
// a burst after a stall costs frames, not sync, and a source faster than its rate comes out at the
// rate. Right after a frame past its nearest slot, a frame past its own by most of a slot is left out
// too: a frame handed over late (or the second of a burst) then pushes the grid a slot on for one
// frame, not for the frames after it, while jitter of a few milliseconds costs few frames.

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
    int32_t rate_ = 0;
    bool started_ = false;
    int64_t originUs_ = 0;    // the time of slot 0
    int64_t lastSlot_ = 0;
    bool displaced_ = false;  // the last frame placed sat past its nearest slot
};

// Sound stamped by its samples: a block's first sample comes its predecessors' length after theirs.
// The samples' place on the clock follows the blocks that arrived soonest for their place (sound is
// made no later than it is handed over, so those bound it best; a burst or a late start only delays
// delivery): of the blocks of the last one or two kAudioWindowMs, the one that came soonest is taken
// as on time. The stamps lean towards it by at most kAudioLeanPercent of a block's length a block, so
// they always rise and follow a source clock that runs fast or slow. Sound further than kAudioStrayMs
// from its place is put back at once: later, after a gap (a pause, lost sound); earlier, from a source
// far faster than its rate. No block is ever left out.
constexpr int64_t kAudioWindowMs = 1000;
constexpr int64_t kAudioLeanPercent = 30;
constexpr int64_t kAudioStrayMs = 1000;

class AudioClock {
public:
    // A block of samples (per channel) at rate handed over at clockUs: the time its first sample was
    // made. The first block, and the first at another rate, is taken as made when it came.
    int64_t Place(uint32_t samples, uint32_t rate, int64_t clockUs);

private:
    void Start(uint32_t rate, int64_t clockUs);
    // How late the block is for its place (lateUs) joins the window; the soonest of the window.
    int64_t Soonest(int64_t lateUs, int64_t clockUs);
    // Moves the samples' place by moveUs.
    void Move(int64_t moveUs);

    uint32_t rate_ = 0;
    int64_t baseUs_ = 0;        // the time of the first counted sample
    uint64_t counted_ = 0;      // samples counted since then (less than a second's)
    int64_t lastUs_ = -1;       // the time of the last block
    int64_t lastLengthUs_ = 0;  // and its length
    int64_t windowUs_ = 0;      // the start of the current window
    int64_t soonestUs_ = 0;     // the least lateness in it
    int64_t prevSoonestUs_ = 0; // and in the one before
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
