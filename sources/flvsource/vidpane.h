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
    // The pace: the tag time paceTime_ is due paceStartMs_ after the start; moved at every cut.
    int64_t paceTime_ = 0;
    int64_t paceStartMs_ = 0;
    int64_t lastTime_ = 0;  // the time of the tag before, 0 before the first
};

// The plug-in's root object: the player and its thread.
class CFlvTransmitter : public CTransmitter {
public:
    explicit CFlvTransmitter(StreamParams* record);
    ~CFlvTransmitter() override;

    std::unique_ptr<CVidpane> player;
};
