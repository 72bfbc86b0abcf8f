#include "gateway.h"

#include "cache.h"
#include "console.h"
#include "flvformat.h"
#include "listener.h"
#include "platform/clock.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

CGateway::CGateway(RelaySettings* settings) : settings(settings)
{
    if (!OpenListener(listener, bindAddress, settings->gatePort)) {
        ReportError();
        return;
    }
    ConsoleLine("Gateway: flv://" + DottedAddress(bindAddress.sin_addr.s_addr) + ":" +
                std::to_string(settings->gatePort));
    settings->listening = 1;
}

CGateway::~CGateway()
{
    // The thread has ended (or ~CThread joins it below); only then is the descriptor let go.
    if (listener != INVALID_SOCKET)
        ::close(listener);
    delete[] headBody;
    delete[] tagRest;
    delete audioConfig;
    delete videoConfig;
}

void CGateway::CloseListener()
{
    // Shut down, not closed: a blocked accept returns, and the descriptor cannot be reused under it.
    ShutdownSocket(listener);
    encoder_.Interrupt();
}

void CGateway::CloseSocket(SOCKET s)
{
    ::CloseSocket(s);
}

void CGateway::ReportError()
{
    ConsoleError("Gateway error: ", LastSocketError());
}

void CGateway::Run()
{
    while (!StopRequested(0)) {
        SOCKET encoder = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (encoder < 0) {
            // A short pause, so that a lasting failure (no descriptors left) does not spin.
            StopRequested(10);
            continue;
        }
        if (!encoder_.Enter(encoder)) {
            CloseSocket(encoder);
            continue;
        }
        ConsoleEvent("Encoder is connected.");
        if (ReadHead(encoder)) {
            while (!StopRequested(0) && ReadTag(encoder)) {
                // Only audio, video and script data reach a player; anything else would stop its
                // decoding.
                if (!flv::IsKnownTagType(tagBlock[0]))
                    continue;
                CBlock* block = new (std::nothrow) CBlock(tagBlock, tagRest, tagRestLength);
                if (!block || !block->data) {
                    delete block;
                    break;
                }
                block->epoch = epoch;
                flv::TagKind kind = flv::ClassifyTag(block->data, block->length);
                if (kind == flv::TagKind::AudioConfig || kind == flv::TagKind::VideoConfig)
                    StoreConfig(block, kind == flv::TagKind::AudioConfig);
                settings->cache->Add(block);
            }
        }
        encoder_.Leave();
        CloseSocket(encoder);
        ConsoleEvent("Encoder is disconnected.");
    }
}

int32_t CGateway::ReceiveAll(SOCKET s, uint8_t* buffer, int32_t n)
{
    int32_t have = 0;
    while (have < n) {
        ssize_t got = ::recv(s, buffer + have, static_cast<size_t>(n - have), MSG_DONTWAIT);
        if (got > 0) {
            have += static_cast<int32_t>(got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return -1;
        int64_t left = deadline_ - MonotonicMs();
        if (left <= 0)
            return -1;
        // A stop shuts the socket down, which wakes this wait.
        WaitReadable(s, static_cast<uint32_t>(left));
    }
    return n;
}

bool CGateway::ReadHead(SOCKET s)
{
    deadline_ = MonotonicMs() + kGateArrivalMs;
    uint8_t block[24];
    if (ReceiveAll(s, block, 24) != 24)
        return false;
    if (std::memcmp(block, "FLV", 3) != 0)
        return false;
    int32_t length = static_cast<int32_t>(flv::DataSize(block + flv::kStreamHeadBytes)) + 4;
    uint8_t* body = new (std::nothrow) uint8_t[static_cast<size_t>(length)];
    if (!body)
        return false;
    if (ReceiveAll(s, body, length) != length) {
        delete[] body;
        return false;
    }
    fan::BlockRef head(fan::Block::Gather({{block, sizeof block}, {body, static_cast<size_t>(length)}}));
    if (!head) {
        delete[] body;
        return false;
    }
    uint8_t* oldBody;
    CBlock* oldAudio;
    CBlock* oldVideo;
    headLock.Lock();
    std::memcpy(headBlock, block, 24);
    oldBody = headBody;
    headBody = body;
    headBodyLength = length;
    head_ = std::move(head);
    ++epoch;
    // The configuration belongs to the encoder that sent it; the new one sends its own.
    oldAudio = audioConfig;
    oldVideo = videoConfig;
    audioConfig = nullptr;
    videoConfig = nullptr;
    headLock.Unlock();
    delete[] oldBody;
    delete oldAudio;
    delete oldVideo;
    return true;
}

bool CGateway::ReadTag(SOCKET s)
{
    deadline_ = MonotonicMs() + kGateArrivalMs;
    if (ReceiveAll(s, tagBlock, flv::kTagBlockBytes) != flv::kTagBlockBytes)
        return false;
    tagRestLength = static_cast<int32_t>(flv::DataSize(tagBlock)) + 3;
    delete[] tagRest;
    tagRest = new (std::nothrow) uint8_t[static_cast<size_t>(tagRestLength)];
    if (!tagRest)
        return false;
    return ReceiveAll(s, tagRest, tagRestLength) == tagRestLength;
}

void CGateway::StoreConfig(const CBlock* block, bool audio)
{
    CBlock* copy = new (std::nothrow)
        CBlock(block->data, block->data + flv::kTagBlockBytes, block->length - flv::kTagBlockBytes);
    if (copy && !copy->data) {
        delete copy;
        copy = nullptr;
    }
    if (copy)
        flv::WriteTimestamp(copy->data, 0);
    headLock.Lock();
    CBlock*& slot = audio ? audioConfig : videoConfig;
    CBlock* old = slot;
    slot = copy;
    headLock.Unlock();
    delete old;
}

bool CGateway::SendHead(SOCKET s)
{
    CMonitorLock hold(headLock);
    if (!headBody)
        return false;
    if (SendSome(s, headBlock, 24) != 24)
        return false;
    if (SendSome(s, headBody, static_cast<size_t>(headBodyLength)) != headBodyLength)
        return false;
    for (CBlock* config : {audioConfig, videoConfig}) {
        if (config && SendSome(s, config->data, static_cast<size_t>(config->length)) != config->length)
            return false;
    }
    return true;
}

CGateway::Head CGateway::HeadBlocks()
{
    CMonitorLock hold(headLock);
    Head head;
    head.head = head_;
    if (audioConfig)
        head.audioConfig = audioConfig->shared;
    if (videoConfig)
        head.videoConfig = videoConfig->shared;
    return head;
}
