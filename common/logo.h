// The logo laid over every video frame: the program's logo page loads the picture, the engine
// places and draws it.
#pragma once

#include <cstdint>

class CLogo {
public:
    CLogo() = default;
    // Frees pixels (allocated with new[]).
    virtual ~CLogo();
    CLogo(const CLogo&) = delete;
    CLogo& operator=(const CLogo&) = delete;

    static constexpr int kMaxSize = 64;
    static constexpr int kMargin = 8;
    static constexpr int kNoPicture = 9;

    // Draws the logo into a frame of w x h pixels of 3 bytes (blue, green, red), rows of exactly
    // w * 3 bytes stored bottom row first, in the corner that position names. Frames too small for
    // the logo and its margin pass unchanged.
    void Draw(uint8_t* frame, int w, int h);
    // Sets x and y for a frame of w x h; true when the logo lies wholly inside it.
    bool Place(int w, int h);
    // True when the pixel's blue, green and red bytes are those of keyColor.
    bool IsKeyColor(uint32_t pixel) const;

    int status = kNoPicture;  // 0: pixels hold a usable picture
    uint32_t keyColor = 0;    // the picture's top-left pixel
    uint32_t* pixels = nullptr;  // width x height, top row first; bytes blue, green, red, unused
    int width = 0;
    int height = 0;
    int x = kMargin;          // left column in the frame
    int y = kMargin;          // top row in the upright frame
    int position = 0;         // 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right
    int opaque = 0;           // non-zero: every pixel; 0: key-coloured pixels are left out
};
