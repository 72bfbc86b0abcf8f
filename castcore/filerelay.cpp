#include "filerelay.h"

#include "flvformat.h"

// Two sends per record. When the first does not go out whole the second is not tried: the receiver
// is dropped either way, and bytes after a gap would only be misread.
static int SendPair(SOCKET s, const uint8_t* first, size_t firstSize, const uint8_t* second, size_t secondSize)
{
    return SendWhole(s, first, firstSize) && SendWhole(s, second, secondSize) ? 1 : 0;
}

int SendFileHead(CFlvFile* file, SOCKET s)
{
    return SendPair(s, file->header, sizeof file->header, file->firstTag, file->firstTagSize);
}

int SendFileTag(CFlvFile* file, SOCKET s)
{
    return SendPair(s, file->tagHeader, sizeof file->tagHeader, file->tagBody, file->tagBodySize);
}

int SendFileTagAt(CFlvFile* file, SOCKET s, int32_t ms)
{
    flv::WriteTimestamp(file->tagHeader, static_cast<uint32_t>(ms));
    return SendFileTag(file, s);
}

fan::Block* MakeFileHead(const CFlvFile* file)
{
    return fan::Block::Gather({{file->header, sizeof file->header}, {file->firstTag, file->firstTagSize}});
}

fan::Block* MakeFileTag(const CFlvFile* file)
{
    return fan::Block::Gather({{file->tagHeader, sizeof file->tagHeader}, {file->tagBody, file->tagBodySize}});
}
