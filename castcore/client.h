// The engine's receiver of the FLV stream: a pull viewer or the push connection.
#pragma once

#include "platform/socket.h"

#include <cstdint>

// Sends to a receiver wait at most this long: a receiver that stops reading is given up after it
// instead of holding every other receiver and the engine lock. Long enough for a slow but living
// link to take a whole tag.
constexpr uint32_t kSendTimeoutMs = 5000;

// How far a relayed file's time may stray from a receiver's clock before it is taken up afresh (the
// file started over, or jumped).
constexpr int64_t kFileStrayMs = 1000;

// A time on the receiver's 64-bit clock as FLV's 32-bit Timestamp + TimestampExtended carry it: its
// low 32 bits, wrapping every 2^32 ms (49.7 days).
inline uint32_t FlvTime(int64_t ms) { return static_cast<uint32_t>(static_cast<uint64_t>(ms)); }

// One receiver's time stamps, in milliseconds of its own clock (64-bit: no wrap inside the engine).
// The engine's frames carry the time their content was made (see timeline.h), which each receiver
// counts from when it connected; relayed tags keep the file's spacing. Audio and the engine's video
// always rise, and nothing goes below the receiver's first stamp (a reader that counts its time from
// its first tag has nothing before it); relayed video never goes back.
struct ReceiverTimeline {
    // An encoded frame made at atUs, for a receiver connected at startUs (both on the monotonic clock).
    int64_t Audio(int64_t atUs, int64_t startUs);
    // Whether sound made at atUs comes before the receiver's first tag (before any, before it
    // connected): an engine's sound trails the picture sent beside it by the audio encoder's delay, so
    // a receiver that joins gets sound from before its start, which is not its own (stamped at its
    // start, several such frames would crowd onto its first milliseconds).
    bool BeforeStart(int64_t atUs, int64_t startUs) const;
    // Video made at atUs, on a grid of frameRate (0: none known). A reader that counts time in frames
    // of the rate from the stream's first stamp (ffmpeg does) puts each frame in the frame nearest its
    // stamp: frames a slot apart, in whole milliseconds, can come a millisecond closer (16 ms at 60 a
    // second) and round to one frame at a frame's edge, so the later one goes up by the millisecond or
    // two that makes it a frame of its own.
    int64_t Video(int64_t atUs, int64_t startUs, int32_t frameRate);
    // A tag of a relayed file with the file's time fileMs: the file's spacing, from the clock at the
    // receiver's first relayed tag.
    int64_t File(bool audio, uint32_t fileMs, int64_t clockMs);

    int64_t firstMs = -1;  // the receiver's first stamp
    int64_t lastAudioMs = -1;
    int64_t lastVideoMs = -1;
    bool fileStarted = false;
    int64_t fileOffsetMs = 0;     // receiver time - file time

private:
    // atUs on the receiver's clock, in whole milliseconds down.
    static int64_t Ms(int64_t atUs, int64_t startUs);
    // atUs on the receiver's clock, at or after its first stamp and after last.
    int64_t Stamp(int64_t atUs, int64_t startUs, int64_t last);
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

    // This receiver's Timestamp for a frame of the engine made at atUs (the monotonic clock), or for
    // the next relayed tag (see ReceiverTimeline), as FlvTime gives it.
    uint32_t AudioStamp(int64_t atUs);
    // Sound made at atUs is from before this receiver's start (see ReceiverTimeline::BeforeStart).
    bool SoundBeforeStart(int64_t atUs) const { return timeline.BeforeStart(atUs, connectTime); }
    // Video of the engine's, whose stated frame rate is statedRate.
    uint32_t VideoStamp(int64_t atUs, int32_t statedRate);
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
