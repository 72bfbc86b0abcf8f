// Relaying an FLV file's head and tags straight from the reader's buffers.
#pragma once

#include "fanout.h"
#include "flvfile.h"
#include "platform/socket.h"

#include <cstdint>

// The file's head: its 24-byte head block, then the first tag's body and PreviousTagSize.
// 1 when both went out whole, else 0.
int SendFileHead(CFlvFile* file, SOCKET s);
// The current tag: its 12-byte block, then the rest of the record. 1 when both went out whole.
int SendFileTag(CFlvFile* file, SOCKET s);
// The current tag stamped with a receiver's clock ms (Timestamp and TimestampExtended), then sent.
int SendFileTagAt(CFlvFile* file, SOCKET s, int32_t ms);
// The same head and current tag built once into a shared block for a fan-out to many receivers; null
// when memory ran out.
fan::Block* MakeFileHead(const CFlvFile* file);
fan::Block* MakeFileTag(const CFlvFile* file);
