// H.264 byte-stream helpers: the codec speaks Annex B (units behind 00 00 01 or 00 00 00 01 start
// codes); FLV wants the AVC decoder configuration record and units behind 4-byte lengths.
#pragma once

#include <cstdint>

// The offset of the first start code (00 00 01, or 00 00 00 01 counted from its first zero) at or
// after offset; -1 when there is none.
int FindStartCode(const uint8_t* bytes, int size, int offset);

// The next unit at or after *position: its bytes without the start code and without the zero bytes
// that trail it; *position moves past it. False when no unit is left.
bool NextNalUnit(const uint8_t* bytes, int size, int* position, int* begin, int* end);

// Builds the AVC decoder configuration record from a codec's global header, taking the first
// sequence parameter set (unit type 7) and the first picture parameter set (unit type 8) wherever
// they stand. The record's byte count, or -1 when the header lacks one of them or the record would
// not fit into capacity bytes.
int BuildAvcConfigRecord(const uint8_t* header, int headerSize, uint8_t* record, int capacity);

// The byte count of the frame in 4-byte length-prefixed form.
int LengthPrefixedSize(const uint8_t* annexB, int size);
// Writes that form into out (room for LengthPrefixedSize bytes); returns the byte count written.
int ToLengthPrefixed(const uint8_t* annexB, int size, uint8_t* out);
