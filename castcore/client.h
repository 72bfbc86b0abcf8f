// The engine's receiver of the FLV stream: a pull viewer or the push connection.
#pragma once

#include "platform/socket.h"

#include <cstdint>

// Sends to a receiver wait at most this long: a receiver that stops reading is given up after it
// instead of holding every other receiver and the engine lock. Long enough for a slow but living
// link to take a whole tag.
constexpr uint32_t kSendTimeoutMs = 5000;

// How far a receiver's audio time may fall behind its clock before it is moved up to the clock: more
// than the bursts in which sources hand over their sound, less than what a viewer would notice.
constexpr int64_t kAudioLagMs = 200;
// How far ahead of the clock video frames handed over in a burst may be spread.
constexpr int64_t kVideoAheadMs = 200;
// How far a relayed file's time may stray from a receiver's clock before it is taken up afresh (the
// file started over, or jumped).
constexpr int64_t kFileStrayMs = 1000;

// One receiver's time stamps, in milliseconds of its own clock. Audio is stamped by the samples it
// has had, so that its stamps rise by each frame's length; video follows the clock on the frame
// rate's grid; relayed tags keep the file's spacing. Per stream kind the stamps
// never go back, and audio ones always rise.
struct ReceiverTimeline {
    // An encoded audio frame of samples (per channel) at rate, sent when the clock reads clockMs. The
    // first frame starts at the clock. false: the frame would run more than its own length ahead of
    // the clock, and is left out for this receiver.
    bool Audio(uint32_t samples, uint32_t rate, int64_t clockMs, int64_t* ms);
    // A video frame sent when the clock reads clockMs, at framesPerSecond (0: unknown). Frames sit on
    // the frame rate's grid, each in the slot nearest its clock and after the one before: readers
    // that count time in frames must never see two in one slot. Frames that come faster than the rate
    // are held at most kVideoAheadMs ahead of the clock (and then share a stamp).
    int64_t Video(int64_t clockMs, int32_t framesPerSecond = 0);
    // A tag of a relayed file with the file's time fileMs: the file's spacing, from the clock at the
    // receiver's first relayed tag.
    int64_t File(bool audio, uint32_t fileMs, int64_t clockMs);

    bool audioStarted = false;
    int64_t audioBaseMs = 0;      // the time of the first of the counted samples
    uint64_t audioSamples = 0;    // samples counted since then
    uint32_t audioRate = 0;
    int64_t lastAudioMs = -1;
    int64_t lastVideoMs = -1;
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
    // Milliseconds since Open, on the monotonic clock (the receiver's stream clock).
    int32_t ElapsedMs();

    // This receiver's Timestamp for the next tag of each kind (see ReceiverTimeline).
    bool AudioStamp(uint32_t samples, uint32_t rate, uint32_t* ms);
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
