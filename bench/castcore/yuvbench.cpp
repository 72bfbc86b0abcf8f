// The engine's BGR24 -> YUV 4:2:0 conversion against libswscale's bgr24 -> yuv420p on the same
// bottom-up frames (swscale reads them upright through a negative stride, as the engine does).
#include "benchkit.h"
#include "frames.h"
#include "yuv420.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Holds one tightly packed 4:2:0 picture. Chroma sizes round up, so an odd width or height still
// has a sample for its last column or row; 320x240 gives 76800 luma bytes and 160 * 120 = 19200
// bytes in each chroma plane.
struct Planes {
    Planes(int w, int h) : w(w), h(h), y(size_t(w) * h), u(size_t((w + 1) / 2) * ((h + 1) / 2)), v(u.size()) {}
    int w, h;
    // The order matters: members are initialised as declared, and v takes its size from u.
    std::vector<uint8_t> y, u, v;
};

}  // namespace

int main()
{
    const int sizes[][2] = {{640, 480}, {800, 600}, {1280, 720}, {320, 240}};
    const SimdPath paths[] = {SimdPath::kAvx512, SimdPath::kAvx2, SimdPath::kScalar};
    std::printf("BGR24 -> YUV 4:2:0, bottom-up frames, one thread; ms per frame (frames per second)\n");
    std::printf("%-9s  %-18s  %-18s  %-18s  %-18s\n", "size", "engine avx512", "engine avx2", "engine scalar",
                "libswscale");
    for (auto& size : sizes) {
        int w = size[0], h = size[1];
        const int count = 8;
        std::vector<std::vector<uint8_t>> frames(count);
        std::vector<uint8_t> upright;
        for (int i = 0; i < count; ++i) {
            benchframes::Upright(upright, w, h, i * 5);
            benchframes::BottomUp(upright, frames[i], w, h);
        }
        Planes ours(w, h);
        Yuv420Planes planes{ours.y.data(), w, ours.u.data(), ours.v.data(), (w + 1) / 2, w, h};
        // Every call writes into the same planes, so only the source frame changes between calls.
        auto convert = [&](int i) { BgrToYuv420(frames[i].data(), w, h, true, planes); };

        std::string cells[3];
        for (int p = 0; p < 3; ++p) {
            // A path that can't be selected gets a text cell instead of a time, and the columns
            // stay aligned with paths.
            if (!UseYuv420Path(paths[p])) {
                cells[p] = "(not here)";
                continue;
            }
            double ms = benchkit::BestMsPerItem(count, convert);
            char cell[32];
            std::snprintf(cell, sizeof cell, "%.3f (%.0f)", ms, 1000.0 / ms);
            cells[p] = cell;
        }
        // The loop ends by asking for the scalar path, so the selection is put back to the best
        // one here.
        UseYuv420Path(BestSimdPath());

        Planes theirs(w, h);
        SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                         nullptr, nullptr, nullptr);
        uint8_t* dst[4] = {theirs.y.data(), theirs.u.data(), theirs.v.data(), nullptr};
        int dstStride[4] = {w, (w + 1) / 2, (w + 1) / 2, 0};
        double swscale = benchkit::BestMsPerItem(count, [&](int i) {
            // Starts at the last stored row, which is the top of the picture, and steps back one
            // row at a time. At 640x480 that is byte 1920 * 479 = 919680 with a stride of -1920.
            const uint8_t* src[4] = {frames[i].data() + size_t(w) * 3 * (h - 1), nullptr, nullptr, nullptr};
            int srcStride[4] = {-3 * w, 0, 0, 0};
            sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
        });
        sws_freeContext(sws);

        char label[32], c[32];
        std::snprintf(label, sizeof label, "%dx%d", w, h);
        // Frames per second follow from the time: 0.250 ms prints as 4000.
        std::snprintf(c, sizeof c, "%.3f (%.0f)", swscale, 1000.0 / swscale);
        std::printf("%-9s  %-18s  %-18s  %-18s  %-18s\n", label, cells[0].c_str(), cells[1].c_str(),
                    cells[2].c_str(), c);
    }
    return 0;
}
