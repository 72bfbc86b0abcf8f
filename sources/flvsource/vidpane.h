// The FLV file source's player: opens the reader at construction, then relays one tag after another,
// paced by the tags' own time stamps.
#pragma once

#include "flvreader.h"
#include "pacedworker.h"
#include "sourceframe.h"

#include <cstdint>
#include <memory>

class CVidpane : public CPacedWorker {
public:
    // Picks the reader by the source name, publishes it in the record and opens it; the record's
    // status is the open's result.
    explicit CVidpane(StreamParams* record);
    // Waits for the thread, then closes the reader and takes it out of the record.
    ~CVidpane() override;

    // Stops the thread, also one that waits on the network for its next bytes.
    void StopPlayback();
    // Milliseconds since the playback began; keeps the time read in clockTime.
    int64_t ElapsedMs();

    StreamParams* params;
    int64_t startTime = 0;  // monotonic milliseconds
    int64_t clockTime = 0;

protected:
    void Begin() override;
    uint32_t NextWaitMs() override { return wait_; }
    bool Turn() override;

private:
    std::unique_ptr<CFlvFile> reader_;
    // The reader by its kind: a stop aborts the read that waits.
    CRemoteFile* remote_ = nullptr;
    CLocalFile* local_ = nullptr;
    uint32_t wait_ = 0;
    // One kind's pace (sound, pictures): the tag time `time` is due `startMs` after the start; moved at
    // every cut of that kind.
    struct Pace {
        bool started = false;
        int64_t time = 0;
        int64_t startMs = 0;
        int64_t last = 0;  // the time of the kind's tag before
    };
    Pace pace_[2];  // sound, pictures
};

// The plug-in's root object: the player and its thread.
class CFlvTransmitter : public CTransmitter {
public:
    explicit CFlvTransmitter(StreamParams* record);
    ~CFlvTransmitter() override;

    std::unique_ptr<CVidpane> player;
};
