// Chooses the x264 preset: the engine's video encoder (conversion included) at the video page's
// largest size, 800 x 600 at 30 fps, on one core, for each preset; with the bit rate reached and the
// luma PSNR of the decoded stream (decoded by libavcodec from the configuration record and the
// length-prefixed frames the engine sends).
#include "frames.h"
#include "videoencoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Reads the monotonic clock, so a change of the system time during a run cannot distort a
// difference of two readings.
double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Affinity is set for the calling thread and inherited by threads it starts later, so this has to
// run before an encoder is opened. If the current core is unknown, core 0 is taken; if pinning
// fails, the error is printed and the run goes on unpinned.
void PinToOneCore()
{
    int cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu < 0 ? 0 : cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        std::perror("sched_setaffinity");
}

struct Result {
    double fps, kbps, psnr;
};

// Encodes all the frames, feeds each output straight to a decoder and compares the decoded luma
// with the luma the encoder was given after conversion, so PSNR leaves out the loss of the colour
// conversion itself.
Result Run(const char* preset, int codec, const std::vector<std::vector<uint8_t>>& frames, int w, int h)
{
    StreamParams params;
    std::memset(&params, 0, sizeof params);
    params.videoCodec = codec;
    params.width = w;
    params.height = h;
    params.frameRate = 30;
    params.keyFrameInterval = 64;
    params.videoQuality = 16384;
    params.videoBitRate = 1048576;
    CVideoEncoder encoder;
    encoder.x264Preset = preset;
    // Nothing of the decoder is allocated yet, so there is nothing to free here; the caller prints
    // a row of zeros.
    if (!encoder.Open(&params)) {
        std::fprintf(stderr, "the encoder did not open\n");
        return {};
    }

    const AVCodec* decoderCodec = avcodec_find_decoder(codec ? AV_CODEC_ID_H264 : AV_CODEC_ID_FLV1);
    AVCodecContext* decoder = avcodec_alloc_context3(decoderCodec);
    if (codec) {
        // The buffer must come from FFmpeg's allocator because avcodec_free_context frees it, and
        // libavcodec needs the zeroed padding after the data. It must be in place before
        // avcodec_open2.
        decoder->extradata = static_cast<uint8_t*>(av_mallocz(size_t(params.videoConfigSize) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(decoder->extradata, params.videoConfig, size_t(params.videoConfigSize));
        decoder->extradata_size = params.videoConfigSize;
    }
    avcodec_open2(decoder, decoderCodec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();

    // A decoder may hand a picture back later than its packet went in, so the last 32 source lumas
    // are kept: picture 35 sits in slot 3. This holds while the decoder lags by fewer than 32
    // pictures.
    const int ring = 32;
    std::vector<std::vector<uint8_t>> sources(ring, std::vector<uint8_t>(size_t(w) * h));
    std::vector<uint8_t> output(size_t(w) * h * 3);
    double encodeSeconds = 0, squaredError = 0;
    long bytes = 0, compared = 0;
    const int count = int(frames.size());
    for (int n = 0; n < count; ++n) {
        int key = 0;
        double start = Seconds();
        int size = encoder.Encode(frames[n].data(), n, output.data(), int(output.size()), &key);
        // Only Encode is inside the timed span; copying, decoding and comparing are not.
        encodeSeconds += Seconds() - start;
        // Copied row by row because linesize can be wider than the picture.
        for (int i = 0; i < h; ++i)
            std::memcpy(sources[n % ring].data() + size_t(i) * w, encoder.picture->data[0] + size_t(i) * encoder.picture->linesize[0], size_t(w));
        if (size <= 0)
            continue;
        bytes += size;
        av_new_packet(packet, size);
        std::memcpy(packet->data, output.data(), size_t(size));
        // The picture number travels through the decoder as the timestamp and later picks the
        // matching source.
        packet->pts = n;
        avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(decoder, decoded) == 0) {
            const std::vector<uint8_t>& source = sources[decoded->pts % ring];
            for (int i = 0; i < h; ++i)
                for (int j = 0; j < w; ++j) {
                    double d = double(source[size_t(i) * w + j]) - decoded->data[0][size_t(i) * decoded->linesize[0] + j];
                    squaredError += d * d;
                }
            compared += long(w) * h;
            av_frame_unref(decoded);
        }
    }
    encoder.Close();
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);

    // With no error, or nothing compared, mse is 0 and PSNR is given as 99 instead of dividing by
    // zero. An mse of 6.5025 gives 10 * log10(65025 / 6.5025) = 40 dB.
    double mse = compared ? squaredError / double(compared) : 0;
    Result r;
    r.fps = count / encodeSeconds;
    // 300 pictures last 10 s, so 1310720 bytes come to 1048.576 kbit/s.
    r.kbps = bytes * 8.0 / (count / 30.0) / 1000.0;
    r.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
    return r;
}

}  // namespace

int main()
{
    PinToOneCore();
    const int w = 800, h = 600, count = 300;
    std::printf("800x600 at 30 fps, 1024 kbps, key frame every 64, one core, %d frames of each content\n", count);
    std::printf("encoding includes the colour conversion; PSNR-Y of the decoded stream\n");
    const char* presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium"};
    for (int content = 0; content < 2; ++content) {
        // All pictures are made before any run, so every preset gets the same input; at 1440000
        // bytes each, 300 take 432 MB.
        std::vector<std::vector<uint8_t>> frames(count);
        std::vector<uint8_t> upright;
        for (int n = 0; n < count; ++n) {
            if (content == 0)
                benchframes::Upright(upright, w, h, n);
            else
                benchframes::Camera(upright, w, h, n);
            benchframes::BottomUp(upright, frames[n], w, h);
        }
        std::printf("\n%s content\n", content == 0 ? "desktop-like" : "camera-like (moving texture, sensor noise)");
        std::printf("%-10s %-10s %10s %12s %10s %10s\n", "codec", "preset", "fps", "x real time", "kbit/s", "PSNR-Y dB");
        for (const char* preset : presets) {
            Result r = Run(preset, 1, frames, w, h);
            std::printf("%-10s %-10s %10.1f %12.2f %10.0f %10.2f%s\n", "h264", preset, r.fps, r.fps / 30, r.kbps,
                        r.psnr, std::strcmp(preset, kX264Preset) == 0 ? "   <- chosen" : "");
            std::fflush(stdout);
        }
        Result r = Run("", 0, frames, w, h);
        std::printf("%-10s %-10s %10.1f %12.2f %10.0f %10.2f\n", "h263", "-", r.fps, r.fps / 30, r.kbps, r.psnr);
    }
    return 0;
}
