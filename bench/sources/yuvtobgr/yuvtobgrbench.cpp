// The grabber's I420 -> bottom-up BGR24 conversion (rows padded to 4 bytes) on each path this processor
// has, against the libswscale call the grabber made before: YUV420P -> BGR24, SWS_POINT, same size,
// the planes read from their last row up. One thread; eight different pictures in turn, laid out as
// the decoder hands them over, into one target picture as the grabber keeps it.
//
//   yuvtobgr_bench
#include "benchkit.h"
#include "yuvtobgr.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

int RoundUp4(int n) { return (n + 3) & ~3; }

// One decoded picture: planes with rows padded to 4 bytes, as the framework lays out I420.
struct Source {
    Source(int w, int h, int n)
        : w(w), h(h), yStride(RoundUp4(w)), cStride(RoundUp4((w + 1) / 2)), y(size_t(yStride) * h),
          u(size_t(cStride) * ((h + 1) / 2)), v(u.size())
    {
        // Gradients that move with n, with noise: every picture differs in every plane.
        uint32_t seed = 2654435761u * uint32_t(n + 1);
        auto noise = [&seed] { return int((seed = seed * 1103515245u + 12345u) >> 27); };
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j)
                y[size_t(i) * yStride + j] = uint8_t(16 + (i * 3 + j * 2 + n * 7) % 220 + noise());
        for (int i = 0; i < (h + 1) / 2; ++i)
            for (int j = 0; j < (w + 1) / 2; ++j) {
                u[size_t(i) * cStride + j] = uint8_t(16 + (i * 5 + n * 11) % 224);
                v[size_t(i) * cStride + j] = uint8_t(16 + (j * 3 + i + n * 13) % 224);
            }
    }
    I420Picture Picture() const { return {y.data(), yStride, u.data(), cStride, v.data(), cStride, w, h}; }
    int w, h, yStride, cStride;
    std::vector<uint8_t> y, u, v;
};

void Row(const char* size, const char* name, double ms, double swscaleMs)
{
    std::printf("%-9s  %-10s  %8.3f  %10.0f  %7.2fx\n", size, name, ms, 1000.0 / ms, swscaleMs / ms);
}

}  // namespace

int main()
{
    const int sizes[][2] = {{640, 480}, {1280, 720}};
    const int count = 8;
    std::printf("I420 -> bottom-up BGR24, one thread, %d pictures in turn\n", count);
    std::printf("%-9s  %-10s  %8s  %10s  %8s\n", "size", "path", "ms/pic", "pictures/s", "vs sws");
    for (auto& size : sizes) {
        const int w = size[0], h = size[1];
        std::vector<Source> sources;
        for (int n = 0; n < count; ++n)
            sources.emplace_back(w, h, n);
        const size_t stride = (size_t(w) * 3 + 3) & ~size_t(3);
        // Room behind the picture for libswscale, which writes whole runs past a row's end.
        std::vector<uint8_t> target(stride * h + 64);
        char label[32];
        std::snprintf(label, sizeof label, "%dx%d", w, h);

        SwsContext* sws = sws_getCachedContext(nullptr, w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR24, SWS_POINT,
                                               nullptr, nullptr, nullptr);
        if (!sws)
            return 1;
        const double swscale = benchkit::BestMsPerItem(count, [&](int n) {
            const Source& s = sources[n];
            const uint8_t* planes[3] = {s.y.data() + size_t(s.yStride) * (h - 1),
                                        s.u.data() + size_t(s.cStride) * ((h + 1) / 2 - 1),
                                        s.v.data() + size_t(s.cStride) * ((h + 1) / 2 - 1)};
            const int strides[3] = {-s.yStride, -s.cStride, -s.cStride};
            uint8_t* to = target.data();
            const int toStride = int(stride);
            sws_scale(sws, planes, strides, 0, h, &to, &toStride);
        });
        sws_freeContext(sws);

        for (SimdPath path : {SimdPath::kScalar, SimdPath::kAvx2, SimdPath::kAvx512}) {
            if (!UseYuvToBgrPath(path)) {
                std::printf("%-9s  %-10s  not on this processor\n", label, SimdPathName(path));
                continue;
            }
            const double ms = benchkit::BestMsPerItem(
                count, [&](int n) { I420ToBottomUpBgr(sources[n].Picture(), target.data(), stride); });
            Row(label, SimdPathName(path), ms, swscale);
        }
        UseYuvToBgrPath(BestSimdPath());
        Row(label, "libswscale", swscale, swscale);
    }
    std::printf("the grabber's path on this processor: %s\n", SimdPathName(BestSimdPath()));
    return 0;
}
