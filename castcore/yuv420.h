// BGR24 frames to planar YUV 4:2:0 with the engine's fixed coefficients:
//   Y = trunc((0.299 R + 0.587 G) + 0.114 B)     in double precision, in that order
//   U = trunc((B - Y) * 0.565 + 128), V = trunc((R - Y) * 0.713 + 128)
// with Y the stored byte, and chroma taken from the top-left pixel of each 2 x 2 block (no
// averaging). The vector paths give exactly these bytes for every colour.
#pragma once

#include "platform/simd.h"

#include <cstdint>

struct Yuv420Planes {
    uint8_t* y;
    int yStride;
    uint8_t* u;
    uint8_t* v;
    int chromaStride;
    // The picture's size: at least the frame's. Columns and rows beyond the frame repeat its last
    // column and row (codecs that take only even sizes).
    int width;
    int height;
};

// frame: w x h pixels, rows of exactly w * 3 bytes (blue, green, red). flip: the rows are stored
// bottom row first and the picture comes out the right way up. Reads exactly w * h * 3 bytes and
// allocates nothing.
void BgrToYuv420(const uint8_t* frame, int w, int h, bool flip, const Yuv420Planes& out);

// One row of luma by the formula, one pixel at a time: the reference the fast paths match.
void BgrToLumaRowScalar(const uint8_t* bgr, uint8_t* y, int w);

// Chooses the processor path BgrToYuv420 takes (the widest one unless a test or benchmark chose
// another); false, nothing changed, when the processor lacks it.
bool UseYuv420Path(SimdPath path);
