// Planar YUV 4:2:0 (I420) pictures to the grabber's BGR24: bottom row first, rows padded to a stride.
// BT.601 with limited-range input (Y 16-235, chroma 16-240) to full-range 0-255 output, in 16-bit
// fixed point with 6 fraction bits, exactly:
//   L = (Y * 19077) >> 8                          luma times 255/219
//   c(x, k) = ((((x - 128) * k) >> 6) + 1) >> 1    a chroma product, rounded
//   B = (L + c(U, 16525) - 1160) >> 6
//   G = (L - c(U, 3209) - c(V, 6660) - 1200) >> 6
//   R = (L + c(V, 13075) - 1160) >> 6             each clamped to 0-255
// -1160 takes off 16 * 255/219 and adds a half for rounding and a half for L's truncation. Green
// rounds 5/8 of a step lower: libswscale's green, which the grabber gave before, comes out up to 3
// below the real value, and this keeps every channel within 2 of it (and within 1 of the real one).
// The pixel in row i, column j takes the chroma sample (i / 2, j / 2). Every path gives these bytes.
#pragma once

#include "platform/simd.h"

#include <cstddef>
#include <cstdint>

struct I420Picture {
    const uint8_t* y;  // top row first
    int yStride;
    const uint8_t* u;
    int uStride;
    const uint8_t* v;
    int vStride;
    int width;   // at least 1; odd sizes take the last chroma sample for the last column and row
    int height;
};

// Reads width luma and (width + 1) / 2 chroma bytes of each row, and writes exactly width * 3 bytes
// of each of the height rows of target (the picture's bottom row first, targetStride >= width * 3
// bytes apart): nothing between or after the rows. Allocates nothing.
void I420ToBottomUpBgr(const I420Picture& picture, uint8_t* target, size_t targetStride);

// Forces a processor path (tests and benchmarks compare them; the widest one is used otherwise);
// false, nothing changed, when this processor or this build lacks it.
bool UseYuvToBgrPath(SimdPath path);
