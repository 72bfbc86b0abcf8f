// The gate connections waiting to become the encoder: their heads are read side by side, and the first
// one whose head is whole is handed to the gateway. An idle connection costs only its socket: a head's
// body is read only once room for all of it is set aside, and all the bodies being read together stay
// within kGateHeldBytes; a connection past that is left unread in the kernel until room frees, its
// time running all the same.
#pragma once

#include "fanout.h"
#include "platform/socket.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

// A head must arrive whole within this much of the lobby's time (waiting for room included), and each
// tag within this time: a peer that connects and idles, sends a byte now and then, or claims room it
// never fills, is let go in the end.
constexpr uint32_t kGateArrivalMs = 10000;
// What the heads being read may hold together, beyond the one head of the encoder being served.
constexpr size_t kGateHeldBytes = 32u << 20;
// A head body (the first tag's body and PreviousTagSize) of this size or more may be read only while
// it leaves kGateSmallHeadRoom free: a few peers that send all but the last byte of huge heads never
// keep a real encoder's few hundred bytes out.
constexpr size_t kGateSmallHeadBytes = 64u << 10;
constexpr size_t kGateSmallHeadRoom = 1u << 20;
// How long the listener rests when no descriptor is left for a new connection.
constexpr int64_t kGateListenerRestMs = 100;

// One gate connection and what it has sent of its head.
struct GatePeer {
    SOCKET socket = INVALID_SOCKET;
    uint8_t headBlock[24] = {};  // the FLV header, PreviousTagSize0 and the first tag's header
    size_t headBlockHave = 0;
    fan::BlockRef head;          // the whole head once its size is known and room is set aside
    size_t headHave = 0;
    // Its time runs only while the lobby runs (CGateLobby::RunClock, HoldClocks).
    int64_t leftMs = kGateArrivalMs;  // time left for its head while an encoder is served
    int64_t deadline = 0;             // MonotonicMs by which it must be whole, while the lobby runs
    bool waitingForRoom = false;
    size_t slot = 0;  // place in the lobby's list
};

class CGateLobby {
public:
    // listener: the gate's listening socket (made non-blocking here); the lobby takes its connections.
    explicit CGateLobby(SOCKET listener);
    // Closes every waiting connection.
    ~CGateLobby();
    CGateLobby(const CGateLobby&) = delete;
    CGateLobby& operator=(const CGateLobby&) = delete;

    // Reads every waiting head, taking new connections as they come, until one head is whole; that
    // connection leaves the lobby. Null when stop() turns true (it is asked whenever the wait wakes;
    // shutting the listener down wakes it, or the end of a rest within kGateListenerRestMs). The
    // others' time stands still until the next call, as they wait for the served encoder to leave.
    std::unique_ptr<GatePeer> NextEncoder(const std::function<bool()>& stop);
    size_t Waiting() const { return peers_.size(); }
    size_t HeldBytes() const { return held_; }

private:
    enum class Read { Partial, Whole, Refused };

    void AcceptAll(int64_t now);
    Read ReadHead(GatePeer& peer);
    // Sets room aside for the head whose size the head block tells; false when there is none yet.
    bool Reserve(GatePeer& peer);
    void Watch(GatePeer& peer);
    // Takes the peer out of the lobby: closed (with the line "Encoder is disconnected.") or handed on.
    std::unique_ptr<GatePeer> Remove(GatePeer* peer);
    void Drop(GatePeer* peer);
    // Lets peers waiting for room go on reading, first come first.
    void GiveRoom();
    void DropLate(int64_t now);
    // A peer's time runs from now: its deadline, which the lobby wakes for.
    void RunClock(GatePeer& peer, int64_t now);
    // The lobby stops: every peer keeps the time it has left.
    void HoldClocks(int64_t now);
    // Out of descriptors: the listener leaves the watched set for kGateListenerRestMs, since a
    // pending connection keeps it readable; the lobby goes on with those it has meanwhile.
    void RestListener(int64_t now);
    void WakeListener(int64_t now);

    SOCKET listener_;
    int epoll_ = -1;
    std::vector<std::unique_ptr<GatePeer>> peers_;
    std::deque<GatePeer*> roomQueue_;  // waiting for room, in arrival order; not watched meanwhile
    size_t held_ = 0;                  // bytes set aside for heads being read
    int64_t nextDeadline_ = INT64_MAX;
    int64_t restUntil_ = 0;  // MonotonicMs at which the resting listener is watched again; 0: watched
};
