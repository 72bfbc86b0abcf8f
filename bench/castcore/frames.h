// Synthetic desktop-like frames for the benchmarks: a gradient, boxes that move, and a band of fine
// text-like detail that scrolls. Deterministic, so every run encodes the same pictures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace benchframes {

using std::size_t;

// One upright BGR24 frame (top row first), picture number n.
inline void Upright(std::vector<uint8_t>& frame, int w, int h, int n)
{
    frame.resize(size_t(w) * h * 3);
    uint32_t seed = 12345;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            uint8_t* p = frame.data() + (size_t(i) * w + j) * 3;
            p[0] = uint8_t(64 + (j * 128) / w);
            p[1] = uint8_t(32 + (i * 160) / h);
            p[2] = uint8_t(96 + ((i + j) * 64) / (w + h));
        }
    // Text-like band: fixed pseudo-random glyph pattern, scrolling up by one pixel a frame.
    int bandTop = h / 8, bandRows = h / 3;
    for (int i = 0; i < bandRows; ++i) {
        int source = (i + n) % bandRows;
        for (int j = w / 16; j < w - w / 16; ++j) {
            seed = 2654435761u * uint32_t(source * 7919 + j) + 97;
            bool ink = ((seed >> 13) & 7) == 0 && (source % 12) < 9;
            if (ink) {
                uint8_t* p = frame.data() + (size_t(bandTop + i) * w + j) * 3;
                p[0] = p[1] = p[2] = 20;
            }
        }
    }
    // Boxes moving across.
    for (int b = 0; b < 3; ++b) {
        int size = h / 6;
        int x0 = (n * (3 + b * 2) + b * w / 3) % (w - size);
        int y0 = h / 2 + b * size / 2;
        for (int i = y0; i < y0 + size && i < h; ++i)
            for (int j = x0; j < x0 + size; ++j) {
                uint8_t* p = frame.data() + (size_t(i) * w + j) * 3;
                p[0] = uint8_t(40 * b);
                p[1] = uint8_t(200 - 50 * b);
                p[2] = uint8_t(230);
            }
    }
}

// A camera-like picture: a textured scene panning and zooming slowly, with sensor noise in every
// pixel, the hardest kind of content for an encoder.
inline void Camera(std::vector<uint8_t>& frame, int w, int h, int n)
{
    frame.resize(size_t(w) * h * 3);
    double pan = n * 2.5, zoom = 1.0 + n * 0.0015;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            double x = (j + pan) / zoom, y = (i + pan * 0.4) / zoom;
            int cell = (int(x) / 24 + int(y) / 24) & 1;
            uint32_t noise = 2654435761u * uint32_t(i * 8191 + j * 131 + n * 524287);
            int wobble = int((noise >> 24) % 13) - 6;
            uint8_t* p = frame.data() + (size_t(i) * w + j) * 3;
            int base = 60 + cell * 90 + int(40 * (x - int(x / 64) * 64) / 64);
            p[0] = uint8_t(std::clamp(base / 2 + wobble + int(y) % 40, 0, 255));
            p[1] = uint8_t(std::clamp(base + wobble, 0, 255));
            p[2] = uint8_t(std::clamp(base + 30 - wobble + int(x) % 50, 0, 255));
        }
}

// The same picture stored bottom row first, as the engine is given it.
inline void BottomUp(const std::vector<uint8_t>& upright, std::vector<uint8_t>& out, int w, int h)
{
    out.resize(upright.size());
    size_t row = size_t(w) * 3;
    for (int i = 0; i < h; ++i)
        std::copy(upright.begin() + long(row * i), upright.begin() + long(row * (i + 1)),
                  out.begin() + long(row * (h - 1 - i)));
}

}  // namespace benchframes
