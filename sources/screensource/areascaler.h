// The averaging scale-down of the screen picture: every output pixel is the area-weighted mean of the
// input pixels it covers, the same filter whichever way the sizes relate. Input is the X server's
// 32-bit picture (blue, green, red, unused), top row first; output is the engine's frame: packed
// 24-bit blue, green, red rows, bottom row first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CAreaScaler {
public:
    // Builds the weight tables and the row accumulator for these sizes; false when a size is not
    // positive or the tables cannot be had. All allocation happens here, none in Scale.
    bool Init(int sourceWidth, int sourceHeight, int frameWidth, int frameHeight);
    bool Ready() const { return frameWidth_ > 0; }

    // source: sourceHeight rows of sourceStride bytes, 4 bytes a pixel. frame: frameWidth x
    // frameHeight x 3 bytes.
    void Scale(const uint8_t* source, size_t sourceStride, uint8_t* frame);

    // Same-size conversion (window mode): drops the unused byte and turns the rows upside down.
    static void Pack(const uint8_t* source, size_t sourceStride, int width, int height, uint8_t* frame);

    // Weights are fixed-point fractions of kUnit; each output's weights add up to exactly kUnit, so a
    // flat colour comes out unchanged.
    static constexpr int kUnit = 256;

    // One axis: output i takes the inputs first[i] .. first[i] + count[i] - 1 with the weights at
    // weights[offset[i]] onwards.
    struct Axis {
        std::vector<int32_t> first;
        std::vector<int32_t> count;
        std::vector<int32_t> offset;
        std::vector<uint16_t> weights;
        bool Build(int inputs, int outputs);
    };

private:
    void Across(uint8_t* out) const;

    Axis across_, down_;
    std::vector<uint16_t> acrossLanes_;  // across_'s weights, four lanes each, pairs of taps
    std::vector<uint32_t> acrossStart_;  // where each output pixel's lanes begin in acrossLanes_
    std::vector<uint16_t> rowSums_;  // one source row's worth of weighted column sums (4 lanes a pixel)
    int sourceWidth_ = 0, sourceHeight_ = 0, frameWidth_ = 0, frameHeight_ = 0;
};
