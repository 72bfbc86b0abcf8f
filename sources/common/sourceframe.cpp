/*
 * Hands captured samples to the engine in the shape it takes: video rows without padding, audio in
 * blocks of the size the record names. The transmitter owns both callbacks and publishes them in
 * the record. Open makes the one transmitter and Close destroys it, withdrawing what it published.
 */
#include "sourceframe.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

CBuffer::~CBuffer()
{
    std::free(data);
}

int CBuffer::Append(const uint8_t* source, uint32_t n)
{
    if (n == 0)
        return 1;
    // Compared by subtraction, as size + n could wrap around 32 bits.
    if (!source || n > UINT32_MAX - size)
        return 0;
    // A failed realloc leaves the old block valid, so data changes only after success and the
    // buffered bytes survive.
    auto grown = static_cast<uint8_t*>(std::realloc(data, size_t(size) + n));
    if (!grown)
        return 0;
    data = grown;
    std::memcpy(data + size, source, n);
    size += n;
    return 1;
}

// All or nothing: with fewer than n bytes buffered it takes none. Otherwise the rest moves to the
// front for the next call.
int CBuffer::Take(uint8_t* target, uint32_t n)
{
    if (size < n)
        return 0;
    if (n == 0)
        return 1;
    std::memcpy(target, data, n);
    std::memmove(data, data + n, size - n);
    size -= n;
    return 1;
}

int CVideoIn::BufferCB(double, uint8_t* buffer, long length)
{
    INetworkCallback* engine = params->engine;
    int32_t width = params->width, height = params->height;
    if (!engine || !buffer || width <= 0 || height <= 0)
        return 0;
    const uint64_t packedRow = uint64_t(width) * 3;
    // Rows are padded to a multiple of 4 bytes: width 5 gives 15 packed and 16 padded, width 4
    // gives 12 for both and needs no copy.
    const uint64_t paddedRow = (packedRow + 3) & ~uint64_t(3);
    const uint64_t packedFrame = packedRow * uint64_t(height);
    // A sample shorter than its picture would have the engine read past its end: dropped.
    if (length < 0 || uint64_t(length) < paddedRow * uint64_t(height) || packedFrame > INT_MAX)
        return 0;
    if (packedRow == paddedRow) {
        engine->OnVideoFrame(buffer, length > INT_MAX ? INT_MAX : int(length));
        return 0;
    }
    try {
        if (scratch_.size() < packedFrame)
            scratch_.resize(packedFrame);
    } catch (const std::bad_alloc&) {
        return 0;  // no room for the packed picture: this one is dropped
    }
    for (uint64_t row = 0; row < uint64_t(height); ++row)
        std::memcpy(scratch_.data() + row * packedRow, buffer + row * paddedRow, packedRow);
    engine->OnVideoFrame(scratch_.data(), int(packedFrame));
    return 0;
}

int CAudioIn::BufferCB(double, uint8_t* buffer, long length)
{
    if (!params->engine || LoadShared(params->audioBlockBytes) <= 0)
        return 0;
    // A failed append drops this sample's bytes; blocks already complete still go out.
    if (buffer && length > 0 && uint64_t(length) <= UINT32_MAX)
        this->buffer.Append(buffer, uint32_t(length));
    // With blocks of 1000 bytes and 2500 buffered, two go out and 500 wait for the next sample.
    // The size is read again each turn, so a change takes effect at the next block.
    for (;;) {
        int32_t blockBytes = LoadShared(params->audioBlockBytes);
        if (blockBytes <= 0)
            break;
        try {
            if (block_.size() < size_t(blockBytes))
                block_.resize(size_t(blockBytes));
        } catch (const std::bad_alloc&) {
            break;  // no scratch block: nothing is handed out for this sample
        }
        if (!this->buffer.Take(block_.data(), uint32_t(blockBytes)))
            break;
        if (INetworkCallback* engine = params->engine)
            engine->OnAudioBlock(block_.data(), blockBytes);
    }
    return 0;
}

CTransmitter::~CTransmitter()
{
    if (videoIn_) {
        // Cleared only if it still points to this object's callback, so one published by another
        // owner stays.
        if (params->videoCallback == static_cast<CCallback*>(videoIn_.get()))
            params->videoCallback = nullptr;
        videoIn_.reset();
    }
    if (audioIn_) {
        if (params->audioCallback == static_cast<CCallback*>(audioIn_.get()))
            params->audioCallback = nullptr;
        audioIn_.reset();
    }
}

CVideoIn* CTransmitter::PublishVideoIn()
{
    // A failed allocation publishes and returns null.
    videoIn_.reset(new (std::nothrow) CVideoIn(params));
    params->videoCallback = static_cast<CCallback*>(videoIn_.get());
    return videoIn_.get();
}

CAudioIn* CTransmitter::PublishAudioIn()
{
    audioIn_.reset(new (std::nothrow) CAudioIn(params));
    params->audioCallback = static_cast<CCallback*>(audioIn_.get());
    return audioIn_.get();
}

namespace sourceframe {

namespace {
std::unique_ptr<CTransmitter> transmitter;
}

void Open(StreamParams* params, Factory make)
{
    // An open transmitter is kept, not replaced; a factory that throws leaves none, and Current
    // then gives null.
    if (transmitter || !params || !make)
        return;
    try {
        transmitter.reset(make(params));
    } catch (...) {
        transmitter.reset();
    }
}

void Close()
{
    transmitter.reset();
}

CTransmitter* Current()
{
    return transmitter.get();
}

}  // namespace sourceframe
