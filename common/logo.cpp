/*
 * Works out the picture's corner afresh for each frame, then copies its pixels into the bottom-up
 * frame, skipping those of the key colour unless opaque is set.
 */
#include "logo.h"

#include <cstddef>

CLogo::~CLogo()
{
    delete[] pixels;
}

bool CLogo::Place(int w, int h)
{
    switch (position) {
    case 0:
        x = kMargin;
        y = kMargin;
        break;
    case 1:
        x = w - width - kMargin;
        y = kMargin;
        break;
    case 2:
        x = kMargin;
        y = h - height - kMargin;
        break;
    case 3:
        x = w - width - kMargin;
        y = h - height - kMargin;
        break;
    // An unlisted position keeps the last x and y; the bounds test below still applies.
    default:
        break;
    }
    return x >= 0 && y >= 0 && x + width <= w && y + height <= h;
}

bool CLogo::IsKeyColor(uint32_t pixel) const
{
    return ((pixel ^ keyColor) & 0x00ffffffu) == 0;
}

void CLogo::Draw(uint8_t* frame, int w, int h)
{
    if (status != 0 || !pixels || !frame || width <= 0 || height <= 0)
        return;
    if (!Place(w, h))
        return;
    for (int i = 0; i < height; ++i) {
        const uint32_t* source = pixels + i * width;
        // Frame rows run bottom-up: with h 480 and y 408, the picture's row 0 lands on stored row
        // 71 and row 1 on row 70.
        uint8_t* to = frame + (std::size_t(h - 1 - y - i) * std::size_t(w) + std::size_t(x)) * 3;
        for (int j = 0; j < width; ++j, to += 3) {
            uint32_t pixel = source[j];
            if (opaque || !IsKeyColor(pixel)) {
                to[0] = static_cast<uint8_t>(pixel);
                to[1] = static_cast<uint8_t>(pixel >> 8);
                to[2] = static_cast<uint8_t>(pixel >> 16);
            }
        }
    }
}
