// The audio and video encoders on the real codec libraries.
#include "audioencoder.h"
#include "timeline.h"
#include "videoencoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Record {
    Record()
    {
        std::memset(&params, 0, sizeof params);
        params.audioFormat = &format;
    }
    void Audio(int codec, int channels, int rate, int bitRate = 128000)
    {
        params.audioCodec = codec;
        params.audioBitRate = bitRate;
        format.wFormatTag = 1;
        format.nChannels = uint16_t(channels);
        format.nSamplesPerSec = uint32_t(rate);
        format.nBlockAlign = uint16_t(2 * channels);
        format.wBitsPerSample = 16;
    }
    void Video(int codec, int w, int h)
    {
        params.videoCodec = codec;
        params.width = w;
        params.height = h;
        params.frameRate = 25;
        params.keyFrameInterval = 25;
        params.videoQuality = 5;
        params.videoBitRate = 400000;
    }
    StreamParams params;
    WAVEFORMATEX format{};
};

// samples per channel of a 440 Hz tone, interleaved 16-bit, starting at sample `first`.
Bytes Tone(int samples, int channels, int rate, long first = 0)
{
    Bytes out(size_t(samples) * channels * 2);
    for (int i = 0; i < samples; ++i) {
        auto s = int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(first + i) / rate));
        for (int c = 0; c < channels; ++c) {
            out[(size_t(i) * channels + c) * 2] = uint8_t(s);
            out[(size_t(i) * channels + c) * 2 + 1] = uint8_t(uint16_t(s) >> 8);
        }
    }
    return out;
}

// A frame of exactly w * h * 3 bytes (so AddressSanitizer sees any read past it), changing with n.
Bytes Picture(int w, int h, int n)
{
    Bytes frame(size_t(w) * h * 3);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            uint8_t* p = frame.data() + (size_t(i) * w + j) * 3;
            p[0] = uint8_t(j * 4 + n * 3);
            p[1] = uint8_t(i * 4);
            p[2] = uint8_t((i + j + n) * 2);
        }
    return frame;
}

struct Packet {
    Bytes bytes;
    int key;
    int64_t pts;
};

// Everything one Encode lets out, as the engine collects it.
std::vector<Packet> EncodeAll(CVideoEncoder& encoder, const Bytes& frame, int64_t pts)
{
    std::vector<Packet> out;
    Bytes buffer(frame.size());
    int key = -1;
    int64_t framePts = -1;
    int n = encoder.Encode(frame.data(), pts, buffer.data(), int(buffer.size()), &key, &framePts);
    while (n > 0) {
        if (n > int(buffer.size())) {
            buffer.resize(size_t(n));
        } else {
            out.push_back({Bytes(buffer.begin(), buffer.begin() + n), key, framePts});
        }
        n = encoder.Receive(buffer.data(), int(buffer.size()), &key, &framePts);
    }
    return out;
}

Bytes EncodeAudio(CAudioEncoder& encoder, const Bytes& block, int* packets,
                  std::vector<int64_t>* firstSamples = nullptr)
{
    Bytes out;
    Bytes buffer(std::max<size_t>(block.size(), 16));
    int64_t first = 0;
    int n = encoder.Encode(buffer.data(), int(buffer.size()), block.data(), int(block.size()), &first);
    while (n > 0) {
        if (n > int(buffer.size())) {
            buffer.resize(size_t(n));
        } else {
            out.insert(out.end(), buffer.begin(), buffer.begin() + n);
            ++*packets;
            if (firstSamples)
                firstSamples->push_back(first);
        }
        n = encoder.Receive(buffer.data(), int(buffer.size()), &first);
    }
    return out;
}

// The NAL unit types of a frame in 4-byte length-prefixed form; empty when the lengths do not
// cover the frame exactly.
std::vector<int> UnitTypes(const Bytes& frame)
{
    std::vector<int> types;
    size_t at = 0;
    while (at + 4 <= frame.size()) {
        size_t n = size_t(frame[at]) << 24 | size_t(frame[at + 1]) << 16 | size_t(frame[at + 2]) << 8 | frame[at + 3];
        if (n == 0 || at + 4 + n > frame.size())
            return {};
        types.push_back(frame[at + 4] & 0x1f);
        at += 4 + n;
    }
    return at == frame.size() ? types : std::vector<int>{};
}

bool Contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

TEST(AudioEncoder, OpensWithTheCodecFrameSizeAndConfiguration)
{
    struct Case {
        const char* name;
        int codec, channels, rate;
        int frameSize;
        Bytes config;  // how the AudioSpecificConfig starts
    } cases[] = {
        // AAC LC, 44100 Hz (index 4), two channels; FFmpeg's encoder adds the explicit "no SBR"
        // extension after these two bytes.
        {"aac 44100 stereo", 1, 2, 44100, 1024, {0x12, 0x10}},
        {"aac 22050 mono", 1, 1, 22050, 1024, {0x13, 0x88}},
        {"mp3 44100 stereo", 0, 2, 44100, 1152, {}},
        {"mp3 22050 mono", 0, 1, 22050, 576, {}},
        {"mp3 refuses 7000 Hz", 0, 2, 7000, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record record;
        record.Audio(c.codec, c.channels, c.rate);
        CAudioEncoder encoder;
        EXPECT_EQ(encoder.Open(&record.params), c.frameSize);
        Bytes config(record.params.audioConfig, record.params.audioConfig + record.params.audioConfigSize);
        EXPECT_EQ(Bytes(config.begin(), config.begin() + long(std::min(config.size(), c.config.size()))), c.config);
        EXPECT_EQ(record.params.audioConfig == nullptr, c.config.empty());
        encoder.Close();
        encoder.Close();  // a second close, and one after a failed open, do no harm
    }
}

// An encoded frame's first sample, which times it, is its input less the encoder's own delay: AAC's
// 1024 samples of priming, LAME's encoder delay and the MP3 decoder's 529. A decoder gives the
// sample made at time t at the stamp of t only when the frames are timed so.
TEST(AudioEncoder, AFramesFirstSampleAccountsForTheEncodersDelay)
{
    struct Case {
        const char* name;
        int codec;
        int64_t delay;
    } cases[] = {{"aac", 1, 1024}, {"mp3", 0, 576 + 529}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record record;
        record.Audio(c.codec, 2, 44100);
        CAudioEncoder encoder;
        int frameSize = encoder.Open(&record.params);
        ASSERT_GT(frameSize, 0);
        Bytes pcm = Tone(12 * frameSize, 2, 44100);
        std::vector<int64_t> firsts;
        int packets = 0;
        size_t block = size_t(frameSize) * 4;
        for (size_t at = 0; at < pcm.size(); at += block) {
            EXPECT_EQ(encoder.SamplesTaken(), int64_t(at / 4));
            EncodeAudio(encoder, Bytes(pcm.begin() + long(at), pcm.begin() + long(at + block)), &packets, &firsts);
        }
        ASSERT_GE(firsts.size(), 8u);
        for (size_t k = 0; k < firsts.size(); ++k)
            EXPECT_EQ(firsts[k], int64_t(k) * frameSize - c.delay) << "frame " << k;
        encoder.Close();
    }
}

TEST(AudioEncoder, EveryFrameComesOutWhateverTheBlockSizes)
{
    // AAC holds its first frame back (priming) and lets it out later: nothing is lost. Blocks of
    // other sizes than one codec frame give the same frames as whole blocks.
    for (int codec : {1, 0}) {
        SCOPED_TRACE(codec ? "aac" : "mp3");
        Record record;
        record.Audio(codec, 2, 44100);
        std::vector<Bytes> outputs;
        std::vector<int> counts;
        const int frames = 24;
        for (double blockFrames : {1.0, 0.5, 2.0, 0.3}) {
            CAudioEncoder encoder;
            int frameSize = encoder.Open(&record.params);
            ASSERT_GT(frameSize, 0);
            Bytes pcm = Tone(frames * frameSize, 2, 44100);
            size_t block = size_t(blockFrames * frameSize) * 4;
            Bytes out;
            int packets = 0;
            for (size_t at = 0; at < pcm.size(); at += block) {
                Bytes part(pcm.begin() + long(at), pcm.begin() + long(std::min(pcm.size(), at + block)));
                Bytes got = EncodeAudio(encoder, part, &packets);
                out.insert(out.end(), got.begin(), got.end());
            }
            encoder.Close();
            outputs.push_back(out);
            counts.push_back(packets);
        }
        // Whole blocks: one frame out for each frame in, less the few the codec still holds.
        EXPECT_GE(counts[0], frames - 4);
        EXPECT_LE(counts[0], frames);
        for (size_t i = 1; i < outputs.size(); ++i) {
            EXPECT_EQ(counts[i], counts[0]) << i;
            EXPECT_EQ(outputs[i], outputs[0]) << i;
        }
    }
}

TEST(VideoEncoder, H263GivesOneFrameForEachFrameWithoutConfiguration)
{
    Record record;
    record.Video(0, 64, 48);
    CVideoEncoder encoder;
    ASSERT_EQ(encoder.Open(&record.params), 1);
    EXPECT_EQ(record.params.videoConfig, nullptr);
    for (int i = 0; i < 30; ++i) {
        auto packets = EncodeAll(encoder, Picture(64, 48, i), i);
        ASSERT_EQ(packets.size(), 1u) << "frame " << i;
        EXPECT_EQ(packets[0].key, i % 25 == 0 ? 1 : 0) << "frame " << i;
    }
    encoder.Close();
}

TEST(VideoEncoder, AvcPublishesItsRecordAndWritesLengthPrefixedFrames)
{
    Record record;
    record.Video(1, 64, 48);
    CVideoEncoder encoder;
    ASSERT_EQ(encoder.Open(&record.params), 1);

    // The record from libx264's real global header.
    ASSERT_NE(record.params.videoConfig, nullptr);
    const uint8_t* r = record.params.videoConfig;
    int size = record.params.videoConfigSize;
    ASSERT_GT(size, 15);
    EXPECT_EQ(Bytes(r, r + 6), (Bytes{0x01, 0x64, 0x00, 0x33, 0xff, 0xe1}));
    int s = r[6] << 8 | r[7];
    ASSERT_LT(8 + s + 3, size);
    EXPECT_EQ(r[8] & 0x1f, 7) << "a sequence parameter set";
    EXPECT_EQ(r[8 + s], 0x01);
    int p = r[9 + s] << 8 | r[10 + s];
    EXPECT_EQ(r[11 + s] & 0x1f, 8) << "a picture parameter set";
    EXPECT_EQ(size, s + p + 15);
    EXPECT_EQ(Bytes(r + size - 4, r + size), (Bytes{0xfc, 0xf8, 0xf8, 0x00}));
    EXPECT_EQ(encoder.spsStart, 0);
    EXPECT_GT(encoder.ppsStart, encoder.spsStart);

    // Live settings: each frame comes out at once, the first a key frame; key frames (also those
    // the codec puts in at scene cuts) carry an IDR slice, the others none.
    int keys = 0;
    for (int i = 0; i < 30; ++i) {
        auto packets = EncodeAll(encoder, Picture(64, 48, i), i);
        ASSERT_EQ(packets.size(), 1u) << "frame " << i;
        auto types = UnitTypes(packets[0].bytes);
        ASSERT_FALSE(types.empty()) << "frame " << i << " is not in length-prefixed form";
        if (i == 0) {
            EXPECT_EQ(packets[0].key, 1);
        }
        EXPECT_EQ(Contains(types, 5), packets[0].key == 1) << "frame " << i;
        keys += packets[0].key;
    }
    EXPECT_LT(keys, 30);
    encoder.Close();
}

// The engine times a frame by the number it gave it: each comes out at once with its own number,
// also across frames left out; a rate finer than FLV's milliseconds (a media file's caps may say two
// million a second) is opened at the finest they tell apart.
TEST(VideoEncoder, EachFrameComesOutAtOnceWithItsNumber)
{
    for (int codec : {0, 1}) {
        SCOPED_TRACE(codec ? "H.264" : "H.263");
        for (int32_t rate : {25, 2000000, INT32_MAX}) {
            Record record;
            record.Video(codec, 64, 48);
            record.params.frameRate = rate;
            CVideoEncoder encoder;
            ASSERT_EQ(encoder.Open(&record.params), 1) << rate;
            EXPECT_EQ(encoder.FrameRate(), std::min(rate, kMaxFrameRate));
            EXPECT_EQ(encoder.context->time_base.den, std::min(rate, kMaxFrameRate));
            for (int64_t pts : {0, 1, 4, 5, 9}) {
                auto packets = EncodeAll(encoder, Picture(64, 48, int(pts)), pts);
                ASSERT_EQ(packets.size(), 1u) << "frame " << pts;
                EXPECT_EQ(packets[0].pts, pts);
            }
            encoder.Close();
        }
    }
}

TEST(VideoEncoder, SizesAndReopening)
{
    // An odd size for H.264: opened padded to the next even size, frames read at their own size.
    Record record;
    record.Video(1, 33, 17);
    CVideoEncoder encoder;
    ASSERT_EQ(encoder.Open(&record.params), 1);
    EXPECT_EQ(encoder.context->width, 34);
    EXPECT_EQ(encoder.context->height, 18);
    auto packets = EncodeAll(encoder, Picture(33, 17, 0), 0);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].key, 1);
    EncodeAll(encoder, Picture(33, 17, 1), 1);

    // Reopening with a new size: the picture follows it, and the encoder starts with a key frame.
    encoder.Close();
    record.Video(1, 48, 32);
    ASSERT_EQ(encoder.Open(&record.params), 1);
    packets = EncodeAll(encoder, Picture(48, 32, 2), 2);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].key, 1);
    encoder.Close();

    // H.263 takes odd sizes as they are.
    record.Video(0, 33, 17);
    ASSERT_EQ(encoder.Open(&record.params), 1);
    EXPECT_EQ(encoder.context->width, 33);
    EXPECT_EQ(EncodeAll(encoder, Picture(33, 17, 0), 0).size(), 1u);
    encoder.Close();

    // A tiny frame encodes to more than its raw size (the codec's first frame carries its version
    // text): nothing is copied into the short buffer, and the frame comes out whole in a bigger one.
    record.Video(1, 2, 2);
    ASSERT_EQ(encoder.Open(&record.params), 1);
    Bytes frame = Picture(2, 2, 0);
    Bytes small(12, 0xAA);
    int key = -1;
    int n = encoder.Encode(frame.data(), 0, small.data(), 12, &key);
    ASSERT_GT(n, 12);
    EXPECT_EQ(small, Bytes(12, 0xAA));
    Bytes big(static_cast<size_t>(n));
    EXPECT_EQ(encoder.Receive(big.data(), n, &key), n);
    EXPECT_EQ(key, 1);
    EXPECT_FALSE(UnitTypes(big).empty());
    EXPECT_EQ(encoder.Receive(big.data(), n, &key), 0);
    encoder.Close();

    // A size or rate no encoder takes: not opened, and closing frees what there is.
    record.Video(1, 0x7fffffff, 48);
    EXPECT_EQ(encoder.Open(&record.params), 0);
    encoder.Close();
    record.Video(0, 64, 48);
    record.params.frameRate = 0;
    EXPECT_EQ(encoder.Open(&record.params), 0);
    EXPECT_FALSE(encoder.IsOpen());
    Bytes none(64 * 48 * 3);
    EXPECT_EQ(encoder.Encode(Picture(64, 48, 0).data(), 0, none.data(), int(none.size()), &key), 0);
    encoder.Close();
}
