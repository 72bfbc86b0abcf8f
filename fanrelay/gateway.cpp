#include "gateway.h"

#include "cache.h"
#include "console.h"
#include "flvtag.h"
#include "listener.h"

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
                CBlock* block = new (std::nothrow) CBlock(tagBlock, tagRest, tagRestLength);
                if (!block || !block->data) {
                    delete block;
                    break;
                }
                TagKind kind = ClassifyTag(block->data, block->length);
                if (kind == TagKind::AudioConfig || kind == TagKind::VideoConfig)
                    StoreConfig(block, kind == TagKind::AudioConfig);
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
        long got = ReceiveSome(s, buffer + have, static_cast<size_t>(n - have));
        if (got <= 0)
            return -1;
        have += static_cast<int32_t>(got);
    }
    return n;
}

bool CGateway::ReadHead(SOCKET s)
{
    uint8_t block[24];
    if (ReceiveAll(s, block, 24) != 24)
        return false;
    if (std::memcmp(block, "FLV", 3) != 0)
        return false;
    int32_t length = ReadBigEndian24(block + 14) + 4;
    uint8_t* body = new (std::nothrow) uint8_t[static_cast<size_t>(length)];
    if (!body)
        return false;
    if (ReceiveAll(s, body, length) != length) {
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
    if (ReceiveAll(s, tagBlock, 12) != 12)
        return false;
    tagRestLength = ReadBigEndian24(tagBlock + 1) + 3;
    delete[] tagRest;
    tagRest = new (std::nothrow) uint8_t[static_cast<size_t>(tagRestLength)];
    if (!tagRest)
        return false;
    return ReceiveAll(s, tagRest, tagRestLength) == tagRestLength;
}

void CGateway::StoreConfig(const CBlock* block, bool audio)
{
    CBlock* copy = new (std::nothrow) CBlock(block->data, block->data + 12, block->length - 12);
    if (copy && !copy->data) {
        delete copy;
        copy = nullptr;
    }
    if (copy)
        WriteTimestamp(copy->data, 0);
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
