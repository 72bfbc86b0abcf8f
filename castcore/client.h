// One receiver of the FLV stream: a pull viewer or the push connection.
#pragma once

#include "platform/socket.h"

#include <cstdint>

// Sends to a receiver wait at most this long: a receiver that stops reading is given up after it
// instead of holding every other receiver and the engine lock. Long enough for a slow but living
// link to take a whole tag.
constexpr uint32_t kSendTimeoutMs = 5000;

class CClient {
public:
    CClient();
    // Leaves the socket open: owners call Close first.
    virtual ~CClient() = default;

    // needsStart set, socket = s, connectTime = now.
    void Open(SOCKET s);
    // Shuts down and closes a valid socket; always clears connectTime and needsStart.
    void Close();
    // One send call; 1 when it took exactly n bytes, else 0. After one failure every later send gives
    // 0 without sending, so a record that lost bytes in the middle cannot be followed by a last send
    // that looks whole.
    int Send(const uint8_t* bytes, int n);
    // Milliseconds since Open, on the monotonic clock (the receiver's stream clock).
    int32_t ElapsedMs();

    int64_t connectTime;  // MonotonicUs() at Open; 0 when not connected
    int64_t now;          // the time read by the last ElapsedMs
    SOCKET socket;
    uint8_t needsStart;
    // Set at Open: video inter frames are held back until the first key frame, which a decoder that
    // joins the stream needs before anything else.
    uint8_t needsKeyFrame;
    uint8_t sendFailed;   // a send failed since Open
    int sendError;        // errno of that failure (ETIMEDOUT for a time-out or a partial send)
};
