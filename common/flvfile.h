// The FLV reader's buffers as the engine relays them. The reader (flvsource) fills them and the engine
// (castcore) sends them straight from here, so the field order and widths are an interface between two
// separately built modules: change them in both or in neither.
#pragma once

#include <cstdint>
#include <cstdlib>

class CFlvFile {
public:
    CFlvFile() = default;
    CFlvFile(const CFlvFile&) = delete;
    CFlvFile& operator=(const CFlvFile&) = delete;

    // The buffers are the reader's: allocated with std::malloc, freed here.
    virtual ~CFlvFile()
    {
        std::free(firstTag);
        std::free(tagBody);
    }

    // Reader operations, in this slot order; the engine calls none of them. The defaults read nothing.
    // Open: 1 opened and head read, 0 failed. ReadTag: 1 tag read, 0 error, -1 end of stream.
    // ReadHeader: 1 first tag read, 0 failed.
    virtual int Open(const char16_t* /*name*/) { return 0; }
    virtual int ReadTag() { return 0; }
    virtual void Close() {}
    virtual int ReadHeader() { return 0; }

    bool IsFlv() const { return header[0] == 'F' && header[1] == 'L' && header[2] == 'V'; }

    // The file header (9 bytes), PreviousTagSize0 (4) and the first tag's 11-byte header.
    uint8_t header[24] = {};
    // The first tag's body followed by its 4-byte PreviousTagSize: DataSize + 4 bytes.
    uint8_t* firstTag = nullptr;
    uint32_t firstTagSize = 0;
    // The current tag's 11-byte header and its first body byte.
    uint8_t tagHeader[12] = {};
    // The rest of the current tag: DataSize - 1 body bytes and its PreviousTagSize, DataSize + 3 bytes.
    uint8_t* tagBody = nullptr;
    uint32_t tagBodySize = 0;
    // The current tag's 24-bit Timestamp in milliseconds (the reader's pacing).
    uint32_t timestamp = 0;
    // Set once the push connection has been given this reader's head.
    uint8_t headerSent = 0;
};
