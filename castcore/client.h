// The engine's receiver of the FLV stream: a pull viewer or the push connection.
#pragma once

#include "platform/socket.h"

#include <cstdint>

// Sends to a receiver wait at most this long: a receiver that stops reading is given up after it
// instead of holding every other receiver and the engine lock. Long enough for a slow but living
// link to take a whole tag.
constexpr uint32_t kSendTimeoutMs = 5000;

// A receiver's sound is stamped by its samples, so its stamps rise by each frame's length. How far
// its stamps run ahead of the clock is learnt over its first kAudioSettleMs (sources hand their sound
// over in bursts of up to half a second, so a burst's later frames lead the clock); after that, when
// that lead wanders more than kAudioSlackMs (a source clock a little fast or slow), each frame's step
// is made kAudioLeanPercent shorter or longer until it is back. No frame is ever left out.
constexpr int64_t kAudioSettleMs = 1000;
constexpr int64_t kAudioSlackMs = 5;
constexpr int64_t kAudioLeanPercent = 1;
// The longest burst a source hands its sound over in, with room to spare: sound further behind its
// usual place than this is a gap (a pause, lost sound) and starts again at the clock at once, as does
// sound that stays more than kAudioLagMs behind for longer than this. Sound is never stamped more than
// this beyond its usual lead either (a source far too fast is squeezed, not dropped).
constexpr int64_t kAudioBurstMs = 600;
constexpr int64_t kAudioLagMs = 200;
// How far a relayed file's time may stray from a receiver's clock before it is taken up afresh (the
// file started over, or jumped).
constexpr int64_t kFileStrayMs = 1000;
// How far ahead of the clock video frames handed over in a burst may be spread.
constexpr int64_t kVideoAheadMs = 200;
// How long a video source runs before its pace is measured (its start often comes in a burst).
constexpr int64_t kVideoSettleMs = 1000;

// A time on the receiver's 64-bit clock as FLV's 32-bit Timestamp + TimestampExtended carry it: its
// low 32 bits, wrapping every 2^32 ms (49.7 days).
inline uint32_t FlvTime(int64_t ms) { return static_cast<uint32_t>(static_cast<uint64_t>(ms)); }

// One receiver's time stamps, in milliseconds of its own clock (64-bit: no wrap inside the engine).
// Audio is stamped by the samples it has had; video follows the clock on the frame rate's grid;
// relayed tags keep the file's spacing. Audio and the engine's video stamps always rise; relayed
// video never goes back. Every call costs the same however long the receiver has been connected.
struct ReceiverTimeline {
    // An encoded audio frame of samples (per channel) at rate, sent when the clock reads clockMs. The
    // first frame starts at the clock. Always true: every frame gets a stamp.
    bool Audio(uint32_t samples, uint32_t rate, int64_t clockMs, int64_t* ms);
    // A video frame sent when the clock reads clockMs, at framesPerSecond (0: unknown). Frames sit on
    // the frame rate's grid, which runs on from the frame before: each frame in the slot nearest its
    // clock after the one before, so readers that count time in frames never see two in one slot. A
    // source whose frames come faster than its rate (a rate told rounded down) is put on a grid of
    // its own measured pace after its first kVideoSettleMs, so its frames do not run ahead; frames
    // handed over in a burst are spread over the next slots, at most kVideoAheadMs ahead of the clock.
    int64_t Video(int64_t clockMs, int32_t framesPerSecond = 0);
    // A tag of a relayed file with the file's time fileMs: the file's spacing, from the clock at the
    // receiver's first relayed tag.
    int64_t File(bool audio, uint32_t fileMs, int64_t clockMs);

    bool audioStarted = false;
    int64_t audioBaseUs = 0;      // the time of the first of the counted samples, in microseconds
    uint64_t audioSamples = 0;    // samples counted since then (less than a second's)
    uint32_t audioRate = 0;
    int64_t audioStartMs = 0;     // the clock at the first frame
    int64_t audioLeadUs = 0;      // the highest lead over the clock in the first kAudioSettleMs
    int64_t audioLowLeadUs = 0;   // the lowest one then (the first frame of a burst)
    int64_t audioTopLeadUs = 0;   // the highest lead since audioTopAtMs
    int64_t audioTopAtMs = 0;     // the start of the current kAudioBurstMs of clock
    int64_t audioPrevTopUs = 0;   // the highest lead in the one before
    int64_t audioInPlaceMs = 0;   // the clock at the last frame within kAudioLagMs of its usual place
    int64_t audioLateTopUs = 0;   // the highest lead of the frames since then
    int64_t lastAudioMs = -1;
    int64_t lastVideoMs = -1;
    int64_t lastVideoUs = -1;     // the last video slot, in microseconds
    int64_t videoSettledMs = -1;  // from when the video source's measured pace counts
    int64_t videoCounted = 0;     // frames since the first
    // The frame the pace is measured from: of the first second's frames, the one that came earliest
    // for its place on the grid.
    int64_t videoRefMs = 0;
    int64_t videoRefIndex = 0;
    int64_t videoRefEarlyUs = 0;
    bool fileStarted = false;
    int64_t fileOffsetMs = 0;     // receiver time - file time
};

// One receiver of the engine's stream (the relay program's CClient, one of its viewers, is another class).
class CClient {
public:
    CClient();
    // Leaves the socket open: owners call Close first.
    virtual ~CClient() = default;

    // needsStart set, socket = s, connectTime = now, time stamps from 0.
    void Open(SOCKET s);
    // Shuts down and closes a valid socket; always clears connectTime and needsStart.
    void Close();
    // One send call; 1 when it took exactly n bytes, else 0. After one failure every later send gives
    // 0 without sending, so a record that lost bytes in the middle cannot be followed by a last send
    // that looks whole.
    int Send(const uint8_t* bytes, int n);
    // Milliseconds since Open, on the monotonic clock (the receiver's stream clock); 64-bit, so it
    // never wraps.
    int64_t ElapsedMs();

    // This receiver's Timestamp for the next tag of each kind (see ReceiverTimeline), as FlvTime gives
    // it. Every audio frame gets one: none is left out.
    uint32_t AudioStamp(uint32_t samples, uint32_t rate);
    uint32_t VideoStamp(int32_t framesPerSecond);
    uint32_t FileStamp(bool audio, uint32_t fileMs);

    int64_t connectTime;  // MonotonicUs() at Open; 0 when not connected
    int64_t now;          // the time read by the last ElapsedMs
    SOCKET socket;
    uint8_t needsStart;
    // Set at Open: video inter frames are held back until the first key frame, which a decoder that
    // joins the stream needs before anything else.
    uint8_t needsKeyFrame;
    uint8_t sendFailed;   // a send failed since Open
    int sendError;        // errno of that failure (ETIMEDOUT for a time-out or a partial send)
    ReceiverTimeline timeline;
};
