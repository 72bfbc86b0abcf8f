// A relay viewer that shuts down its sending side after its request (as some command-line tools do)
// is still reading: it keeps getting the stream, which ffmpeg then decodes without complaint.
#include "flvformat.h"
#include "platform/clock.h"
#include "relaytest.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

namespace {

TEST(HalfClosedRelayViewer, KeepsReceivingTheStreamForFiveSeconds)
{
    uint16_t gatePort = testkit::FreePort(), viewerPort;
    do
        viewerPort = testkit::FreePort();
    while (viewerPort == gatePort);
    ChildProcess relay(RelayCommand({"-gate", std::to_string(gatePort), "-port", std::to_string(viewerPort)}));
    ASSERT_NE(relay.WaitForLine("Press CTRL-C to stop."), -1) << relay.Output() << relay.Errors();
    ChildProcess encoder({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                          "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                          "-t", "10", "-c:v", "libx264", "-bf", "0", "-g", "25", "-c:a", "aac", "-f", "flv",
                          "tcp://127.0.0.1:" + std::to_string(gatePort)});
    ASSERT_NE(relay.WaitForLine("Encoder is connected."), -1) << encoder.Errors();

    SOCKET viewer = ConnectLocal(viewerPort);
    ASSERT_NE(viewer, INVALID_SOCKET);
    const std::string request = "GET /live.flv HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(SendBytes(viewer, Bytes(request.begin(), request.end())));
    ASSERT_EQ(::shutdown(viewer, SHUT_WR), 0);

    Bytes stream;
    bool ended = false;
    int64_t start = MonotonicMs(), lastArrival = 0;
    while (MonotonicMs() - start < 5000 && !ended) {
        if (!WaitReadable(viewer, 100))
            continue;
        uint8_t buffer[65536];
        long got = ReceiveSome(viewer, buffer, sizeof buffer);
        ended = got <= 0;
        if (got > 0) {
            stream.insert(stream.end(), buffer, buffer + got);
            lastArrival = MonotonicMs() - start;
        }
    }
    CloseSocket(viewer);
    EXPECT_FALSE(ended);
    EXPECT_GE(lastArrival, 4500);
    ASSERT_GE(stream.size(), size_t{flv::kStreamHeadBytes});
    EXPECT_EQ(std::string(stream.begin(), stream.begin() + 3), "FLV");

    // Up to the last whole tag: the newest video tag is stamped seconds into the viewer's stream.
    size_t end = flv::kStreamHeadBytes;
    uint32_t lastVideoMs = 0;
    while (end + flv::kTagHeaderBytes <= stream.size()) {
        size_t size = flv::kTagHeaderBytes + flv::DataSize(&stream[end]) + flv::kPreviousTagSizeBytes;
        if (end + size > stream.size())
            break;
        if (flv::TagType(&stream[end]) == flv::kTagVideo)
            lastVideoMs = flv::ReadTimestamp(&stream[end]);
        end += size;
    }
    // Its picture starts at the first key frame after it joined, up to a second in.
    EXPECT_GE(lastVideoMs, 3000u);
    ChildProcess decoder({"ffmpeg", "-v", "error", "-f", "flv", "-i", "pipe:0", "-map", "0", "-f", "null", "-"});
    decoder.Write(std::string(stream.begin(), stream.begin() + static_cast<long>(end)));
    decoder.CloseInput();
    EXPECT_EQ(decoder.WaitExit(60000), 0) << decoder.Errors();
    EXPECT_EQ(decoder.Errors(), "");

    EXPECT_EQ(encoder.WaitExit(60000), 0) << encoder.Errors();
    relay.Write("q\n");
    EXPECT_EQ(relay.WaitExit(20000), 0);
}

}  // namespace
