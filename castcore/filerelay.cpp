#include "filerelay.h"

#include <cerrno>

// One send that must take all n bytes. A time-out (EAGAIN, or a short count when part went out first)
// leaves errno ETIMEDOUT for the caller's report.
static bool SendWhole(SOCKET s, const uint8_t* bytes, size_t n)
{
    long sent = SendSome(s, bytes, n);
    if (sent == static_cast<long>(n))
        return true;
    if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        errno = ETIMEDOUT;
    return false;
}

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
    uint32_t clock = static_cast<uint32_t>(ms);
    file->tagHeader[4] = static_cast<uint8_t>(clock >> 16);
    file->tagHeader[5] = static_cast<uint8_t>(clock >> 8);
    file->tagHeader[6] = static_cast<uint8_t>(clock);
    file->tagHeader[7] = static_cast<uint8_t>(clock >> 24);
    return SendFileTag(file, s);
}
