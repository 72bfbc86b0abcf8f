// What every source plug-in is built from: the root object that its _Open creates and its _Close
// destroys, the callbacks through which a media framework hands decoded samples to the engine, and the
// byte queue that cuts sound into the engine's blocks.
#pragma once

#include "errorhandler.h"
#include "plugin.h"
#include "streamparams.h"

#include <cstdint>
#include <memory>
#include <vector>

// A byte queue: appends grow the block to exactly what is held, takes move the rest to the front.
class CBuffer {
public:
    CBuffer() = default;
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;
    virtual ~CBuffer();

    // 1 when the n bytes were added behind the held ones; 0 (nothing changed) when the block cannot
    // grow. Appending 0 bytes changes nothing and answers 1.
    int Append(const uint8_t* source, uint32_t n);
    // 1 when n bytes were taken from the front into target; 0 (nothing changed) when fewer are held.
    int Take(uint8_t* target, uint32_t n);

    uint32_t size = 0;
    uint8_t* data = nullptr;
};

// The sample callback a media framework calls on its streaming thread with each decoded sample.
// The record's videoCallback and audioCallback hold a CCallback*; the framework glue casts them back.
class CCallback {
public:
    CCallback() = default;
    CCallback(const CCallback&) = delete;
    CCallback& operator=(const CCallback&) = delete;
    virtual ~CCallback() = default;

    // One decoded sample: its bytes and their count. Always answers 0 (success), so the framework
    // keeps delivering.
    virtual int BufferCB(double sampleTime, uint8_t* buffer, long length) = 0;
};

// Decoded pictures in bottom-up RGB24 with rows padded to 4 bytes; the engine gets packed rows.
class CVideoIn : public CCallback {
public:
    explicit CVideoIn(StreamParams* record) : params(record) {}
    int BufferCB(double sampleTime, uint8_t* buffer, long length) override;

    StreamParams* params;

private:
    // The repacked picture, kept between samples so that a stream of padded pictures allocates
    // only when the size changes.
    std::vector<uint8_t> scratch_;
};

// Decoded sound of any length, handed to the engine in blocks of exactly audioBlockBytes.
class CAudioIn : public CCallback {
public:
    explicit CAudioIn(StreamParams* record) : params(record) {}
    int BufferCB(double sampleTime, uint8_t* buffer, long length) override;

    StreamParams* params;
    CBuffer buffer;

private:
    std::vector<uint8_t> block_;  // one block, kept between samples
};

// The plug-in's root object. A plug-in derives its own: the constructor does the whole opening work,
// the destructor the closing work. Closing order: the derived destructor stops its main object so
// that no callback and no worker runs any more; the derived members (the main object) go next; this
// base then destroys the callbacks and clears the record fields that published them.
class CTransmitter {
public:
    explicit CTransmitter(StreamParams* record) : params(record) {}
    CTransmitter(const CTransmitter&) = delete;
    CTransmitter& operator=(const CTransmitter&) = delete;
    virtual ~CTransmitter();

    StreamParams* params;

protected:
    // Create the callbacks and publish them in the record, before anything that takes them from there.
    CVideoIn* PublishVideoIn();
    CAudioIn* PublishAudioIn();

private:
    std::unique_ptr<CVideoIn> videoIn_;
    std::unique_ptr<CAudioIn> audioIn_;
};

// The module's one root object and the entries that create and destroy it.
namespace sourceframe {

using Factory = CTransmitter* (*)(StreamParams* params);

// Creates the root object with make unless one exists; nothing leaves it (a failure leaves it closed).
void Open(StreamParams* params, Factory make);
// Destroys the root object when there is one.
void Close();
// The root object, null while closed.
CTransmitter* Current();

// Shows a text on the status line, when the record has a reporter.
inline void ReportText(const StreamParams* params, const char16_t* text)
{
    ForwardReport(params, CErrorHandler::kText, reinterpret_cast<intptr_t>(text));
}

}  // namespace sourceframe

// The open and close entries of a source plug-in whose root object is Transmitter, and with them the
// two properties entries, which have nothing to show; written once in the plug-in's entry file.
#define CASTDECK_SOURCE_OPEN_CLOSE(Transmitter)                                                     \
    CASTDECK_EXPORT void _Open(StreamParams* params)                                                \
    {                                                                                               \
        sourceframe::Open(params, [](StreamParams* p) -> CTransmitter* { return new Transmitter(p); }); \
    }                                                                                               \
    CASTDECK_EXPORT void _Close(StreamParams*) { sourceframe::Close(); }

#define CASTDECK_SOURCE_ENTRIES(Transmitter)                                                        \
    CASTDECK_SOURCE_OPEN_CLOSE(Transmitter)                                                         \
    CASTDECK_EXPORT void _VideoProperties(WindowHandle) {}                                          \
    CASTDECK_EXPORT void _AudioProperties(WindowHandle) {}
