// Fills a CFlvFile's buffers the way the FLV source's reader does, from FLV bytes held in memory.
#pragma once

#include "flvfile.h"
#include "flvparse.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace flvfill {

// header: the 24-byte head block; firstTag: the first tag's body and PreviousTagSize.
inline void SetHead(CFlvFile& file, const uint8_t* head24, const std::vector<uint8_t>& firstTagRest)
{
    std::memcpy(file.header, head24, 24);
    std::free(file.firstTag);
    file.firstTagSize = static_cast<uint32_t>(firstTagRest.size());
    file.firstTag = static_cast<uint8_t*>(std::malloc(firstTagRest.size() ? firstTagRest.size() : 1));
    if (!firstTagRest.empty())
        std::memcpy(file.firstTag, firstTagRest.data(), firstTagRest.size());
}

// One whole tag record (11-byte header, body, PreviousTagSize) into tagHeader and tagBody.
inline void SetTag(CFlvFile& file, const uint8_t* record, size_t size)
{
    std::memcpy(file.tagHeader, record, 12);
    std::free(file.tagBody);
    file.tagBodySize = static_cast<uint32_t>(size - 12);
    file.tagBody = static_cast<uint8_t*>(std::malloc(size - 12));
    std::memcpy(file.tagBody, record + 12, size - 12);
    file.timestamp = flvparse::Be24(record + 4);
}

// A tag record built from its parts.
inline std::vector<uint8_t> Record(uint8_t type, uint32_t timestamp, uint8_t extended, const std::vector<uint8_t>& body)
{
    uint32_t n = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> r{type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), uint8_t(timestamp >> 16),
                           uint8_t(timestamp >> 8), uint8_t(timestamp), extended, 0, 0, 0};
    r.insert(r.end(), body.begin(), body.end());
    uint32_t previous = n + 11;
    for (int shift = 24; shift >= 0; shift -= 8)
        r.push_back(uint8_t(previous >> shift));
    return r;
}

// A whole FLV file in memory: the head (whose first tag is given) and its further tags.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> tags;  // offset and size of every tag after the first

    // Loads head and first tag into file; true when there is one.
    bool LoadHead(CFlvFile& file) const
    {
        if (bytes.size() < 24)
            return false;
        uint32_t firstSize = flvparse::Be24(bytes.data() + 14);
        SetHead(file, bytes.data(), std::vector<uint8_t>(bytes.begin() + 24, bytes.begin() + 24 + firstSize + 4));
        return true;
    }
    void LoadTag(CFlvFile& file, size_t i) const { SetTag(file, bytes.data() + tags[i].first, tags[i].second); }

    static MemoryFile From(const std::vector<uint8_t>& flv)
    {
        MemoryFile m;
        m.bytes = flv;
        auto parsed = flvparse::Parse(flv);
        for (size_t i = 1; i < parsed.tags.size(); ++i)
            m.tags.emplace_back(parsed.tags[i].offset, 11 + parsed.tags[i].dataSize + 4);
        return m;
    }
};

}  // namespace flvfill
