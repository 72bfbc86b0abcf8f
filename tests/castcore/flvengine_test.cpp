/*
 * Drives CFlvEngine against loopback receivers and checks the FLV bytes that arrive, either
 * directly or parsed back into tags. Configure fills the shared stream parameters and hands their
 * address to the writer. The first tag sent to a new receiver triggers the stream start: the
 * 49-byte head, then the sequence headers the stream calls for. During that start the writer calls
 * the fake engine's OnVideoFormat, which may swap the video configuration, so the bytes reveal
 * whether the call came before the AVC header was built.
 */
#include "flvengine.h"
#include "flvparse.h"
#include "netfixture.h"
#include "pluginhost.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using flvparse::Tag;

namespace {

// The 49 head bytes as the stream layout tables them, with the given TypeFlags.
std::vector<uint8_t> ExpectedHead(uint8_t flags)
{
    // The sizes add up as 9 + 4 + 11 + 21 + 4 = 49. The script body is 13 bytes of name, 5 of
    // array and 3 of end marker, hence DataSize 21 and PreviousTagSize 11 + 21 = 32.
    return {'F', 'L', 'V', 0x01, flags, 0, 0, 0, 9,                  // header
            0, 0, 0, 0,                                              // PreviousTagSize0
            0x12, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0,                     // script tag header
            0x02, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a',
            0x08, 0, 0, 0, 0,                                        // empty ECMA array
            0, 0, 9,                                                 // object end
            0, 0, 0, 32};                                            // PreviousTagSize
}

// Stands in for the engine: counts the stream starts' requests for a fresh key frame and, like the
// reopened encoder, may publish a new configuration record.
class FakeEngine : public INetworkCallback {
public:
    void OnVideoFrame(uint8_t*, int) override {}
    void OnAudioBlock(const uint8_t*, int) override {}
    void OnFlvTag() override {}
    void OnVideoFormat() override
    {
        ++videoFormatCalls;
        if (onVideoFormat)
            onVideoFormat();
    }
    void OnAudioFormat() override {}

    int videoFormatCalls = 0;
    std::function<void()> onVideoFormat;
};

class WriterTest : public ::testing::Test {
protected:
    // Parameters are filled before Init at the end. A codec of 0 leaves the configuration pointers
    // and the onVideoFormat hook of an earlier call in place, so in a table of cases it is the
    // codec value that must keep a stale configuration out of the stream.
    void Configure(int audioCodec, int videoCodec, int haveAudio = 1, int haveVideo = 1)
    {
        stream.SetAudioFormat(2, 44100);
        auto& p = stream.params;
        p.audioCodec = audioCodec;
        p.videoCodec = videoCodec;
        p.haveAudio = haveAudio;
        p.haveVideo = haveVideo;
        p.engine = &engine;
        if (audioCodec) {
            p.audioConfig = audioConfig.data();
            p.audioConfigSize = static_cast<int32_t>(audioConfig.size());
        }
        if (videoCodec) {
            // The old record has 8 bytes and the new one 12, so sending the old one changes the
            // stream's length as well as its content.
            p.videoConfig = oldVideoConfig.data();
            p.videoConfigSize = static_cast<int32_t>(oldVideoConfig.size());
            // The reopened encoder's record is the one a new receiver must get.
            engine.onVideoFormat = [this] {
                stream.params.videoConfig = newVideoConfig.data();
                stream.params.videoConfigSize = static_cast<int32_t>(newVideoConfig.size());
            };
        }
        writer.Init(&p);
    }

    // Everything received so far, parsed once at least n bytes are there.
    flvparse::Stream Received(LoopbackReceiver& receiver, size_t n)
    {
        auto bytes = receiver.Await(n);
        auto parsed = flvparse::Parse(bytes);
        // Expectations rather than assertions, because a gtest ASSERT needs a function that
        // returns void. A test goes on with whatever was parsed.
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.consumed, bytes.size()) << "bytes after the last whole record";
        return parsed;
    }

    TestStream stream;
    FakeEngine engine;
    CFlvEngine writer;
    std::vector<uint8_t> audioConfig{0x12, 0x10};
    std::vector<uint8_t> oldVideoConfig{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x00};
    std::vector<uint8_t> newVideoConfig{0x01, 0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x4D, 0x40, 0x1F};
};

TEST_F(WriterTest, HeadIsTheTabled49BytesWithTheStreamFlags)
{
    // TypeFlags has bit 0 for video and bit 2 for audio, so both together give 0x05. With both
    // codecs 0 no sequence header plays a part.
    struct Case {
        int haveVideo, haveAudio;
        uint8_t flags;
    } cases[] = {{1, 1, 0x05}, {1, 0, 0x01}, {0, 1, 0x04}, {0, 0, 0x00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "video " << c.haveVideo << " audio " << c.haveAudio);
        LoopbackReceiver receiver;
        Configure(0, 0, c.haveAudio, c.haveVideo);
        EXPECT_EQ(writer.SendHeader(&receiver.client), 1);
        EXPECT_EQ(receiver.Await(49), ExpectedHead(c.flags));
    }
}

TEST_F(WriterTest, StreamStartAndTagLayoutsForEachCodecPair)
{
    struct Case {
        const char* name;
        int audioCodec, videoCodec;
        uint8_t keyByte, interByte;
    } cases[] = {
        {"MP3 + H.263", 0, 0, 0x12, 0x22},
        {"AAC + H.263", 1, 0, 0x12, 0x22},
        {"MP3 + AVC", 0, 1, 0x17, 0x27},
        {"AAC + AVC", 1, 1, 0x17, 0x27},
    };
    const std::vector<uint8_t> audio{0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    const std::vector<uint8_t> key(300, 0x4B);
    const std::vector<uint8_t> inter{0x11, 0x22, 0x33};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine outlives the case, so the count restarts here; the expected 1 below then
        // means one request per new receiver, not one per tag.
        engine.videoFormatCalls = 0;
        LoopbackReceiver receiver;
        Configure(c.audioCodec, c.videoCodec);
        // The first tag finds the receiver new; the key frame and the inter frame follow.
        EXPECT_EQ(writer.SendAudio(&receiver.client, audio.data(), int(audio.size()), MonotonicUs()), 1);
        EXPECT_EQ(writer.SendVideo(&receiver.client, key.data(), int(key.size()), 1, MonotonicUs()), 1);
        EXPECT_EQ(writer.SendVideo(&receiver.client, inter.data(), int(inter.size()), 0, MonotonicUs()), 1);
        EXPECT_EQ(engine.videoFormatCalls, 1);

        // Each tag costs 11 header bytes and 4 of PreviousTagSize around its body. For AAC + AVC
        // that is 49 + 19 + 32 for the start, then 22 for the audio, 320 for the key frame and 23
        // for the inter frame: 465 bytes. For MP3 + H.263 it is 49 + 21 + 316 + 19 = 405.
        size_t expected = 49 + (c.audioCodec ? 11 + 4 + 4 : 0) + (c.videoCodec ? 11 + 5 + newVideoConfig.size() + 4 : 0) +
                          (11 + audio.size() + (c.audioCodec ? 2 : 1) + 4) +
                          (11 + key.size() + (c.videoCodec ? 5 : 1) + 4) +
                          (11 + inter.size() + (c.videoCodec ? 5 : 1) + 4);
        auto bytes = receiver.Await(expected);
        ASSERT_EQ(bytes.size(), expected);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 49), ExpectedHead(0x05));
        auto s = flvparse::Parse(bytes);
        ASSERT_EQ(s.error, "");
        ASSERT_EQ(s.consumed, bytes.size());

        std::vector<Tag> tags(s.tags.begin() + 1, s.tags.end());  // after the onMetaData tag
        size_t i = 0;
        if (c.audioCodec) {
            // The index moves on for each sequence header expected, so it ends at the first media
            // tag. Using at() turns a missing tag into an exception instead of a read past the
            // end.
            const Tag& t = tags.at(i++);
            EXPECT_EQ(t.type, 8);
            EXPECT_EQ(t.Time(), 0u);
            // 0xAF is the AAC tag byte and the 0x00 after it marks a sequence header; the last two
            // bytes are the configuration. Ordinary AAC frames carry 0x01 in that place.
            EXPECT_EQ(t.body, (std::vector<uint8_t>{0xAF, 0x00, 0x12, 0x10}));
        }
        if (c.videoCodec) {
            const Tag& t = tags.at(i++);
            EXPECT_EQ(t.type, 9);
            EXPECT_EQ(t.Time(), 0u);
            // A key frame of codec AVC with packet type 0 and composition time 0. The record
            // behind it must be the one OnVideoFormat published, which proves the engine was
            // called before this tag was built.
            std::vector<uint8_t> body{0x17, 0, 0, 0, 0};
            body.insert(body.end(), newVideoConfig.begin(), newVideoConfig.end());
            EXPECT_EQ(t.body, body);
        }
        // Exactly three tags may follow the sequence headers: audio, key frame and inter frame, in
        // the order they were sent.
        ASSERT_EQ(tags.size(), i + 3);
        const Tag& a = tags[i];
        EXPECT_EQ(a.type, 8);
        EXPECT_EQ(a.dataSize, audio.size() + (c.audioCodec ? 2 : 1));
        EXPECT_EQ(a.body[0], c.audioCodec ? 0xAF : 0x2F);
        if (c.audioCodec) {
            EXPECT_EQ(a.body[1], 0x01);
        }
        EXPECT_EQ(a.Payload(), audio);
        for (int k = 1; k <= 2; ++k) {
            const Tag& v = tags[i + k];
            const auto& frame = k == 1 ? key : inter;
            EXPECT_EQ(v.type, 9);
            EXPECT_EQ(v.dataSize, frame.size() + (c.videoCodec ? 5 : 1));
            EXPECT_EQ(v.body[0], k == 1 ? c.keyByte : c.interByte);
            if (c.videoCodec) {
                // Packet type 1 marks coded frames rather than a configuration, and the three zero
                // bytes are the composition time.
                EXPECT_EQ(std::vector<uint8_t>(v.body.begin() + 1, v.body.begin() + 5), (std::vector<uint8_t>{1, 0, 0, 0}));
            }
            EXPECT_EQ(v.Payload(), frame);
        }
        for (const Tag& t : s.tags)
            EXPECT_EQ(t.streamId, 0u);
    }
}

TEST_F(WriterTest, StreamStartLeavesOutWhatTheStreamDoesNotHave)
{
    struct Case {
        const char* name;
        int audioCodec, videoCodec, haveAudio, haveVideo;
        bool dropAudioConfig, dropVideoConfig;
        uint8_t flags;
    } cases[] = {
        {"H.263 video only: no sequence header", 0, 0, 0, 1, false, false, 0x01},
        {"AVC but no video", 0, 1, 1, 0, false, false, 0x04},
        {"AAC but no audio", 1, 0, 0, 1, false, false, 0x01},
        {"AAC without a configuration", 1, 1, 1, 1, true, false, 0x05},
        {"AVC without a configuration", 1, 1, 1, 1, false, true, 0x05},
    };
    const uint8_t frame[] = {1, 2, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.videoFormatCalls = 0;
        LoopbackReceiver receiver;
        Configure(c.audioCodec, c.videoCodec, c.haveAudio, c.haveVideo);
        // This happens after Init, so the case passes only if the writer looks the configuration
        // up through the parameters when the stream starts, not from a copy taken in Init.
        if (c.dropAudioConfig)
            stream.params.audioConfig = nullptr;
        // The configuration is present until the engine is called and gone afterwards, so the
        // writer has to test the pointer after that call.
        if (c.dropVideoConfig)
            engine.onVideoFormat = [this] { stream.params.videoConfig = nullptr; };
        // The audio frame is sent and expected even where haveAudio is 0. That flag governs
        // TypeFlags and the sequence header, not whether a frame handed to the writer goes out.
        EXPECT_EQ(writer.SendAudio(&receiver.client, frame, 3, MonotonicUs()), 1);
        // The encoder is asked for a fresh key frame whatever the stream carries.
        EXPECT_EQ(engine.videoFormatCalls, 1);
        // A sequence header needs all three: the medium is present, its codec uses one, and a
        // configuration exists. Any one missing leaves the tag out while the rest of the start
        // stays the same.
        bool audioHeader = c.haveAudio && c.audioCodec && !c.dropAudioConfig;
        bool videoHeader = c.haveVideo && c.videoCodec && !c.dropVideoConfig;
        // For H.263 video only this is 49 + 19 = 68 bytes, the 19 being 11 + 1 + 3 + 4 for an MP3
        // frame. AAC without a configuration gives 49 + 32 + 20 = 101.
        size_t n = 49 + (audioHeader ? 19 : 0) + (videoHeader ? 11 + 5 + newVideoConfig.size() + 4 : 0) +
                   (11 + 3 + (c.audioCodec ? 2 : 1) + 4);
        auto s = Received(receiver, n);
        EXPECT_EQ(s.TypeFlags(), c.flags);
        ASSERT_EQ(s.tags.size(), 2u + audioHeader + videoHeader);
        size_t i = 1;
        if (audioHeader) {
            EXPECT_TRUE(s.tags[i++].IsAacSequenceHeader());
        }
        if (videoHeader) {
            EXPECT_TRUE(s.tags[i++].IsAvcSequenceHeader());
        }
        EXPECT_EQ(s.tags[i].Payload(), std::vector<uint8_t>(frame, frame + 3));
        // Without a configuration the operations send nothing and say so.
        CClient unused;
        if (c.dropAudioConfig) {
            // The result -1 keeps a missing configuration apart from 0, which the tag calls return
            // for a broken connection.
            EXPECT_EQ(writer.SendAudioConfig(&unused), -1);
        }
    }
}

TEST_F(WriterTest, AudioTagByteTellsTheEncodedSound)
{
    // Every rate the MP3 encoder takes, mono and stereo: MP3 with the nearest SoundRate, always 16-bit.
    // AAC tags always read 44 kHz stereo.
    struct Case {
        // The byte is the sound format in the high four bits, then two bits of rate, one for
        // 16-bit samples and one for stereo. 32000 Hz lies 9950 from 22050 and 12100 from 44100,
        // so it takes rate code 2: 0x2A in mono, 0x2B in stereo. 8000 Hz is nearer to 5512 than to
        // 11025 and takes code 0, giving 0x22.
        int audioCodec, rate;
        uint8_t mono, stereo;
    } cases[] = {
        {0, 8000, 0x22, 0x23},  {0, 11025, 0x26, 0x27}, {0, 12000, 0x26, 0x27}, {0, 16000, 0x26, 0x27},
        {0, 22050, 0x2A, 0x2B}, {0, 24000, 0x2A, 0x2B}, {0, 32000, 0x2A, 0x2B}, {0, 44100, 0x2E, 0x2F},
        {0, 48000, 0x2E, 0x2F}, {1, 8000, 0xAF, 0xAF},  {1, 22050, 0xAF, 0xAF}, {1, 48000, 0xAF, 0xAF},
    };
    for (const auto& c : cases) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << c.audioCodec << " " << c.rate << " " << channels);
            CFlvEngine w;
            stream.SetAudioFormat(channels, c.rate);
            stream.params.audioCodec = c.audioCodec;
            w.Init(&stream.params);
            EXPECT_EQ(w.audioTagByte, channels == 1 ? c.mono : c.stereo);
        }
    }
    // The tags carry it.
    LoopbackReceiver receiver;
    stream.SetAudioFormat(1, 8000);
    stream.params.audioCodec = 0;
    // Init is repeated after the format change because it is what works out audioTagByte, as the
    // loop above relies on.
    writer.Init(&stream.params);
    const uint8_t frame[] = {9};
    writer.SendAudio(&receiver.client, frame, 1, MonotonicUs());
    auto s = Received(receiver, 49 + 11 + 2 + 4);
    ASSERT_EQ(s.tags.size(), 2u);
    EXPECT_EQ(s.tags[1].body[0], 0x22);
}

TEST_F(WriterTest, TimestampsCountFromEachReceiversOwnConnectionWithTheHighBitsExtended)
{
    Configure(1, 1);
    LoopbackReceiver fresh, earlier, longAgo, veryLongAgo;
    // Receivers that connected 5 s, 2^24 + 0x1234 ms (about 4 h 40 min) and 0x7F000000 ms ago.
    earlier.client.connectTime -= 5000LL * 1000;
    longAgo.client.connectTime -= (0x1000000LL + 0x1234) * 1000;
    veryLongAgo.client.connectTime -= 0x7F000000LL * 1000;
    const std::vector<uint8_t> frame{7, 7, 7, 7};
    LoopbackReceiver* all[] = {&fresh, &earlier, &longAgo, &veryLongAgo};
    // The key frame goes to every receiver first; without it the inter frames of the second round
    // would be held back and the byte count below never reached.
    for (auto* r : all)
        EXPECT_EQ(writer.SendVideo(&r->client, frame.data(), 4, 1, MonotonicUs()), 1);
    for (auto* r : all)
        EXPECT_EQ(writer.SendVideo(&r->client, frame.data(), 4, 0, MonotonicUs()), 1);

    std::vector<flvparse::Stream> got;
    // 49 + 19 + 32 for the start and two tags of 24 bytes each: 148.
    size_t n = 49 + 19 + (11 + 5 + newVideoConfig.size() + 4) + 2 * (11 + 5 + 4 + 4);
    for (auto* r : all)
        got.push_back(Received(*r, n));
    const int64_t slack = 10000;  // the test's own run time, generously
    struct Expect {
        int64_t from;
        // The timestamp's bits 24 to 31 travel in TimestampExtended. An age of 0x1001234 ms is
        // sent as 0x001234 with 1 in the extra byte. The slack is far too small to carry into that
        // byte, so it can be compared exactly.
        uint8_t extended;
    } expect[] = {{0, 0}, {5000, 0}, {0x1000000 + 0x1234, 1}, {0x7F000000, 0x7F}};
    for (size_t r = 0; r < got.size(); ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(got[r].tags.size(), 5u);
        // Sequence headers carry 0, also in TimestampExtended.
        EXPECT_EQ(got[r].tags[1].Time(), 0u);
        EXPECT_EQ(got[r].tags[2].Time(), 0u);
        for (int k = 3; k <= 4; ++k) {
            const Tag& t = got[r].tags[k];
            EXPECT_EQ(t.timestampExtended, expect[r].extended);
            EXPECT_GE(int64_t(t.Time()), expect[r].from);
            EXPECT_LT(int64_t(t.Time()), expect[r].from + slack);
            // The same tag for everyone apart from its time.
            EXPECT_EQ(t.body, got[0].tags[k].body);
        }
    }
}

TEST_F(WriterTest, NewReceiverGetsNoInterFrameBeforeItsFirstKeyFrame)
{
    for (int videoCodec : {0, 1}) {
        SCOPED_TRACE(videoCodec ? "AVC" : "H.263");
        LoopbackReceiver receiver;
        Configure(0, videoCodec);
        const uint8_t inter1[] = {0xE1}, inter2[] = {0xE2}, key[] = {0xEE, 0xEE}, inter3[] = {0xE3}, audio[] = {0xA0};
        // The tag that finds the receiver new still brings the stream start, but not itself.
        EXPECT_EQ(writer.SendVideo(&receiver.client, inter1, 1, 0, MonotonicUs()), 1);
        // The start is marked as done although the frame itself was withheld. Since inter2 must be
        // withheld as well, waiting for a key frame has to be a state separate from needsStart.
        EXPECT_EQ(receiver.client.needsStart, 0);
        EXPECT_EQ(writer.SendVideo(&receiver.client, inter2, 1, 0, MonotonicUs()), 1);
        // Audio does not depend on a key frame, so it passes while video is still waiting.
        EXPECT_EQ(writer.SendAudio(&receiver.client, audio, 1, MonotonicUs()), 1);
        EXPECT_EQ(writer.SendVideo(&receiver.client, key, 2, 1, MonotonicUs()), 1);
        EXPECT_EQ(writer.SendVideo(&receiver.client, inter3, 1, 0, MonotonicUs()), 1);

        size_t videoExtra = videoCodec ? 5 : 1;
        size_t start = 49 + (videoCodec ? 11 + 5 + newVideoConfig.size() + 4 : 0);
        // Only the audio, the key frame and inter3 are counted. That makes 49 + 17 + 18 + 17 = 101
        // bytes for H.263 and 81 + 17 + 22 + 21 = 141 for AVC.
        size_t n = start + (11 + 2 + 4) + (11 + videoExtra + 2 + 4) + (11 + videoExtra + 1 + 4);
        auto bytes = receiver.Await(n);
        EXPECT_EQ(bytes.size(), n);
        auto s = flvparse::Parse(bytes);
        std::vector<std::vector<uint8_t>> payloads;
        // Leaving out the script tag and the AVC header leaves the media frames; one payload list
        // then checks both what was dropped and the order of the rest.
        for (const Tag& t : s.tags)
            if (t.type != 0x12 && !t.IsAvcSequenceHeader())
                payloads.push_back(t.Payload());
        EXPECT_EQ(payloads, (std::vector<std::vector<uint8_t>>{{0xA0}, {0xEE, 0xEE}, {0xE3}}));
    }
}

TEST_F(WriterTest, ABrokenReceiverIsReportedByTheTagsResult)
{
    Configure(1, 1);
    const uint8_t frame[] = {1, 2, 3};
    {
        // Gone before its stream start: even a held-back inter frame says so.
        LoopbackReceiver receiver;
        receiver.Reset();
        // For a working connection a withheld frame returns 1. Here the stream start it triggers
        // fails, and that failure must come through as 0.
        EXPECT_EQ(writer.SendVideo(&receiver.client, frame, 3, 0, MonotonicUs()), 0);
        EXPECT_NE(receiver.client.sendError, 0);
    }
    {
        LoopbackReceiver receiver;
        EXPECT_EQ(writer.SendAudio(&receiver.client, frame, 3, MonotonicUs()), 1);
        // The start has already succeeded, so this covers a connection lost between two tags.
        receiver.Reset();
        EXPECT_EQ(writer.SendAudio(&receiver.client, frame, 3, MonotonicUs()), 0);
    }
}

TEST_F(WriterTest, AFrameLargerThanATagCanCarryIsLeftOutAndTheLargestThatFitsIsWhole)
{
    Configure(1, 1);
    // AVC video has 5 lead bytes, AAC audio 2: with them the largest frames fill DataSize 0xFFFFFF.
    std::vector<uint8_t> frame(flv::kMaxDataSize, 0x5A);
    const int largestVideo = int(flv::kMaxDataSize) - 5;
    const int largestAudio = int(flv::kMaxDataSize) - 2;
    EXPECT_EQ(writer.MakeVideo(frame.data(), largestVideo + 1, 1), nullptr);
    EXPECT_EQ(writer.MakeAudio(frame.data(), largestAudio + 1), nullptr);
    for (auto [block, lead] : {std::pair{fan::BlockRef(writer.MakeVideo(frame.data(), largestVideo, 1)), 5},
                               std::pair{fan::BlockRef(writer.MakeAudio(frame.data(), largestAudio)), 2}}) {
        ASSERT_TRUE(block);
        ASSERT_EQ(block->Size(), 11 + size_t{flv::kMaxDataSize} + 4);
        EXPECT_EQ(flv::DataSize(block->Data()), flv::kMaxDataSize);
        // PreviousTagSize counts the tag header too, so it reaches 16777226 and no longer fits in
        // 24 bits; all 32 bits have to be written.
        EXPECT_EQ(flv::ReadBigEndian32(block->Data() + block->Size() - 4), 11 + flv::kMaxDataSize);
        EXPECT_EQ(block->Data()[11 + lead], 0x5A);
    }

    // Sent to one receiver: nothing at all goes out for the frame, not even the stream start, and the
    // receiver still waits for its first key frame.
    LoopbackReceiver receiver;
    // The result is 1 because the receiver is intact; 0 would report a broken connection for what
    // is merely an unusable frame.
    EXPECT_EQ(writer.SendVideo(&receiver.client, frame.data(), largestVideo + 1, 1, MonotonicUs()), 1);
    EXPECT_EQ(writer.SendAudio(&receiver.client, frame.data(), largestAudio + 1, MonotonicUs()), 1);
    EXPECT_EQ(engine.videoFormatCalls, 0);
    const uint8_t small[] = {7, 8, 9};
    // This inter frame starts the stream but must be withheld: the oversized key frame was not
    // sent, so it may not count as the first one.
    EXPECT_EQ(writer.SendVideo(&receiver.client, small, 3, 0, MonotonicUs()), 1);
    EXPECT_EQ(writer.SendVideo(&receiver.client, small, 3, 1, MonotonicUs()), 1);
    size_t start = 49 + (11 + 2 + audioConfig.size() + 4) + (11 + 5 + newVideoConfig.size() + 4);
    auto s = Received(receiver, start + 11 + 5 + 3 + 4);
    // Both small frames carry the same bytes, so it is the count that shows the inter frame was
    // withheld: script tag, two sequence headers and the key frame.
    ASSERT_EQ(s.tags.size(), 4u);
    EXPECT_EQ(s.tags.back().Payload(), (std::vector<uint8_t>{7, 8, 9}));
}

}  // namespace
