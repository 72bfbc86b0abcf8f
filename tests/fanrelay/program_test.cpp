// The relay program itself, run as a child process: its console lines, its ports and its standard input.
#include "platform/clock.h"
#include "relaytest.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

// Drives the relay from outside and checks that what it prints agrees with what its sockets do.
// Tests launch it on free ports, some connect over TCP as viewer or encoder and wait for the log
// line a step should cause, and the relay is then ended through its standard input. The ports and
// the limit text feed the expected banner, so they must hold what the relay was given before
// ExpectStartUpLines runs.
class RelayProgram : public ::testing::Test {
protected:
    void Launch(const std::vector<std::string>& extra = {}) { LaunchRelay(&relay, &gatePort, &viewerPort, extra); }
    // The ordered shutdown; the exit code, or -1 when the relay did not end.
    int Quit(const std::string& input = "q\n")
    {
        // Any token ends the relay, so q has no meaning of its own. A relay ended by a signal
        // gives 128 plus the signal number, which also fails a comparison with 0.
        relay->Write(input);
        return relay->WaitExit(20000);
    }
    // Waits for a prefixed line with exactly this text after line from; its index or -1.
    int WaitForEvent(const std::string& text, size_t from = 0)
    {
        int at = static_cast<int>(from);
        // WaitForLine matches substrings, so "1 active connection(s)." is also found in "11 active
        // connection(s).". IsEventLine then demands the exact text, and a rejected hit moves the
        // search one line on, with a new 15 seconds.
        while ((at = relay->WaitForLine(text, 15000, static_cast<size_t>(at))) != -1) {
            if (IsEventLine(relay->Lines()[static_cast<size_t>(at)], text))
                return at;
            ++at;
        }
        return -1;
    }
    void ExpectStartUpLines(const std::string& gateLine, const std::string& serverLine)
    {
        std::vector<std::string> lines = relay->Lines();
        ASSERT_GE(lines.size(), 6u) << relay->Output();
        EXPECT_EQ(lines[0], "Release: 2.2.0");
        EXPECT_EQ(lines[1], "Maximum number of simultaneous connections: " + limitText);
        // A side that opened prints its address bare, while a failed one prints an event line with
        // the date prefix; the word "error" in the expected text picks the form to compare.
        EXPECT_TRUE(gateLine.find("error") == std::string::npos ? lines[2] == gateLine
                                                                : IsEventLine(lines[2], gateLine))
            << lines[2];
        EXPECT_TRUE(serverLine.find("error") == std::string::npos ? lines[3] == serverLine
                                                                  : IsEventLine(lines[3], serverLine))
            << lines[3];
        EXPECT_TRUE(IsEventLine(lines[4], "Running...")) << lines[4];
        EXPECT_EQ(lines[5], "Press CTRL-C to stop.");
    }
    std::string GateLine() { return "Gateway: flv://0.0.0.0:" + std::to_string(gatePort); }
    std::string ServerLine() { return "Server:  http://0.0.0.0:" + std::to_string(viewerPort); }

    uint16_t gatePort = 0;
    uint16_t viewerPort = 0;
    // The banner shows 100 when no -maxconns is passed. A test that passes one sets this to match
    // before it checks the start-up lines.
    std::string limitText = "100";
    std::unique_ptr<ChildProcess> relay;
};

TEST_F(RelayProgram, StartsWithItsBannerAndKeepsRunningOverBlankLines)
{
    Launch();
    ExpectStartUpLines(GateLine(), ServerLine());
    relay->Write("\n\n   \n");
    // No output is expected, so there is no line to wait for; the relay gets 0.3 seconds to react
    // instead.
    usleep(300000);
    EXPECT_TRUE(relay->Running());
    EXPECT_EQ(Quit(), 0);
    EXPECT_EQ(relay->Lines().size(), 6u) << relay->Output();
    EXPECT_EQ(relay->Errors(), "");
}

TEST_F(RelayProgram, EndsOnATokenOrTheEndOfItsInput)
{
    struct Case {
        const char* name;
        const char* input;
        bool closeInput;
    };
    const Case cases[] = {
        {"a word", "q\n", false},
        {"a number", "42\n", false},
        {"blank lines, then a number", "\n\n7\n", false},
        {"blank lines, then the end of input", "\n \n", true},
        {"the end of input right away", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay = std::make_unique<ChildProcess>(RelayCommand({"-gate", std::to_string(testkit::FreePort()), "-port",
                                                             std::to_string(testkit::FreePort())}));
        // Written without waiting for the banner, so the input may sit in the pipe while the relay
        // starts. All six start-up lines are expected even so.
        relay->Write(c.input);
        if (c.closeInput)
            relay->CloseInput();
        EXPECT_EQ(relay->WaitExit(20000), 0) << relay->Output() << relay->Errors();
        std::vector<std::string> lines = relay->Lines();
        ASSERT_EQ(lines.size(), 6u) << relay->Output();
        EXPECT_EQ(lines[5], "Press CTRL-C to stop.");
    }
}

TEST_F(RelayProgram, LogsViewersEncodersAndTheRefusalAtTheLimit)
{
    limitText = "1";
    Launch({"-maxconns", "1"});
    ExpectStartUpLines(GateLine(), ServerLine());

    // Takes the only slot and keeps it to the end of the test, which makes the next viewer one too
    // many.
    SOCKET player = ConnectLocal(viewerPort);
    int connected = WaitForEvent("127.0.0.1 is connected.");
    ASSERT_NE(connected, -1) << relay->Output();
    EXPECT_TRUE(IsEventLine(relay->Lines()[static_cast<size_t>(connected) + 0], "127.0.0.1 is connected."));
    ASSERT_NE(WaitForEvent("1 active connection(s).", static_cast<size_t>(connected) + 1), -1);

    SOCKET refused = ConnectLocal(viewerPort);
    ASSERT_NE(WaitForEvent("127.0.0.1 is closed. (To many connections!)"), -1) << relay->Output();
    EXPECT_TRUE(ClosedWithoutData(refused));
    CloseSocket(refused);

    // A player that asks over HTTP gets no response line: the stream starts with "FLV".
    const std::string request = "GET /stream.flv HTTP/1.1\r\nHost: relay\r\n\r\n";
    ASSERT_TRUE(SendBytes(player, Bytes(request.begin(), request.end())));
    SOCKET encoder = ConnectLocal(gatePort);
    ASSERT_NE(WaitForEvent("Encoder is connected."), -1) << relay->Output();
    const Bytes frame = FlvTag(8, 0, {0x2F, 0x01, 0x02});
    ASSERT_TRUE(SendBytes(encoder, Concat({FlvHead(), frame})));
    // FlvHead is 49 bytes (13 of stream head, then a tag of 11 + 21 + 4) and the frame 18 (11 + 3
    // + 4), so 67 bytes must arrive with nothing in front of them.
    Bytes got = ReceiveBytes(player, 49 + frame.size());
    ASSERT_EQ(got.size(), 49 + frame.size());
    EXPECT_EQ(std::string(got.begin(), got.begin() + 3), "FLV");
    CloseSocket(encoder);
    ASSERT_NE(WaitForEvent("Encoder is disconnected."), -1) << relay->Output();

    // The player is still connected, so shutdown must add exactly one line, its disconnect.
    // Closing its socket earlier could put that line before this count.
    size_t before = relay->Lines().size();
    EXPECT_EQ(Quit(), 0);
    std::vector<std::string> lines = relay->Lines();
    ASSERT_EQ(lines.size(), before + 1) << relay->Output();
    EXPECT_TRUE(IsEventLine(lines.back(), "127.0.0.1 is disconnected.")) << lines.back();
    EXPECT_EQ(relay->Errors(), "");
    CloseSocket(player);
}

TEST_F(RelayProgram, LimitWithoutDigitsIsZeroAndRefusesEveryViewer)
{
    limitText = "0";
    Launch({"-maxconns", "none"});
    ExpectStartUpLines(GateLine(), ServerLine());
    SOCKET viewer = ConnectLocal(viewerPort);
    ASSERT_NE(WaitForEvent("127.0.0.1 is closed. (To many connections!)"), -1) << relay->Output();
    EXPECT_TRUE(ClosedWithoutData(viewer));
    CloseSocket(viewer);
    EXPECT_EQ(Quit(), 0);
    // Six start-up lines and the refusal: a refused viewer gets no disconnect line.
    EXPECT_EQ(relay->Lines().size(), 7u) << relay->Output();
}

TEST_F(RelayProgram, APortInUseIsReportedAndTheOtherSideRunsOn)
{
    for (bool gateTaken : {true, false}) {
        SCOPED_TRACE(gateTaken ? "gate port taken" : "viewer port taken");
        uint16_t taken = testkit::FreePort();
        // Held open until the relay has quit, so that the relay finds this port occupied.
        SOCKET squatter = ListenTcp(nullptr, taken, 1);
        ASSERT_NE(squatter, INVALID_SOCKET);
        gatePort = gateTaken ? taken : testkit::FreePort();
        viewerPort = gateTaken ? testkit::FreePort() : taken;
        // LaunchRelay picks both ports itself, so the relay is started by hand here to give it the
        // taken one.
        relay = std::make_unique<ChildProcess>(RelayCommand(
            {"-gate", std::to_string(gatePort), "-port", std::to_string(viewerPort)}));
        ASSERT_NE(relay->WaitForLine("Press CTRL-C to stop."), -1) << relay->Output();
        ExpectStartUpLines(gateTaken ? "Gateway error: Address already in use" : GateLine(),
                           gateTaken ? ServerLine() : "Server error: Address already in use");
        if (gateTaken) {
            SOCKET viewer = ConnectLocal(viewerPort);
            EXPECT_NE(WaitForEvent("1 active connection(s)."), -1) << relay->Output();
            CloseSocket(viewer);
        } else {
            SOCKET encoder = ConnectLocal(gatePort);
            EXPECT_NE(WaitForEvent("Encoder is connected."), -1) << relay->Output();
            CloseSocket(encoder);
        }
        EXPECT_EQ(Quit(), 0);
        CloseSocket(squatter);
    }
}

TEST_F(RelayProgram, ViewersThatHangUpWhileNoTagsFlowNeverFillTheLimit)
{
    limitText = "20";
    Launch({"-maxconns", "20"});
    auto disconnects = [&] {
        std::vector<std::string> lines = relay->Lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return IsEventLine(line, "127.0.0.1 is disconnected.");
        });
    };
    // In groups of ten, each well under the limit, so only viewers that are never let go can fill it.
    for (int group = 1; group <= 30; ++group) {
        for (int i = 0; i < 10; ++i) {
            SOCKET quick = ConnectLocal(viewerPort);
            ASSERT_NE(quick, INVALID_SOCKET);
            CloseSocket(quick);
        }
        // Waits until the relay has let go of this group before the next begins, so at most ten
        // viewers are open at once. With a limit of 20, slots that were never released would run
        // out in the third group.
        ASSERT_TRUE(testkit::Eventually([&] { return disconnects() == group * 10; })) << relay->Output();
    }
    EXPECT_EQ(relay->Output().find("To many connections"), std::string::npos);
    // The earlier viewers may have logged the same count, so the search starts at the lines still
    // to come. A count of 1 then shows that all 300 of them were released.
    size_t from = relay->Lines().size();
    SOCKET viewer = ConnectLocal(viewerPort);
    EXPECT_NE(WaitForEvent("1 active connection(s).", from), -1) << relay->Output();
    CloseSocket(viewer);
    EXPECT_EQ(Quit(), 0);
}

TEST_F(RelayProgram, ShutdownEndsWithASilentEncoderAndAViewerThatStoppedReading)
{
    Launch();
    // A head far larger than the socket buffers, so the send to a viewer that does not read blocks.
    const Bytes head = FlvHeadWithBody(12 * 1024 * 1024);
    SOCKET encoder = ConnectLocal(gatePort);
    // The head's body of 12582912 bytes still fits the tag's 24-bit size field, which holds up to
    // 16777215.
    ASSERT_TRUE(SendBytes(encoder, Concat({head, FlvTag(8, 0, {0x2F, 1})})));
    ASSERT_NE(WaitForEvent("Encoder is connected."), -1);

    // The encoder now stays silent. Once the head's first bytes reach the viewer, the rest of it
    // waits on a viewer that does not read.
    SOCKET stalled = ConnectLocal(viewerPort);
    ASSERT_NE(WaitForEvent("127.0.0.1 is connected."), -1);
    // Readable means the relay has begun to send the head; quitting before that would not exercise
    // a send in progress.
    ASSERT_TRUE(WaitReadable(stalled, 20000));
    int64_t start = MonotonicMs();
    EXPECT_EQ(Quit(), 0) << relay->Output() << relay->Errors();
    std::printf("shutdown took %lld ms\n", static_cast<long long>(MonotonicMs() - start));
    EXPECT_NE(relay->WaitForLine("Encoder is disconnected.", 0), -1);
    EXPECT_NE(relay->WaitForLine("127.0.0.1 is disconnected.", 0), -1);
    CloseSocket(stalled);
    CloseSocket(encoder);
}

}  // namespace
