// The player web server over real TCP connections: the plug-in is loaded as the program loads it.
#include "pluginhost.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "testkit.h"
#include "webserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The assets as the build made them: the page with CR LF, and the player document.
std::string MadeAsset(const char* name) { return ReadFile(std::string(WEBPLAYER_MADE_ASSETS "/") + name); }
std::string SourceAsset(const char* name) { return ReadFile(std::string(WEBPLAYER_SOURCE_ASSETS "/") + name); }

using testkit::FreePort;

SOCKET Connect(uint16_t port)
{
    SOCKET s = ConnectTcp(inet_addr("127.0.0.1"), port, 5000);
    EXPECT_NE(s, INVALID_SOCKET);
    SetReceiveTimeout(s, 20000);
    return s;
}

// Everything the server sends until it closes the connection.
std::string ReadToEnd(SOCKET s)
{
    std::string all;
    char block[65536];
    for (;;) {
        long got = ReceiveSome(s, block, sizeof block);
        if (got <= 0)
            break;
        all.append(block, static_cast<size_t>(got));
    }
    return all;
}

// A connection that has sent request.
SOCKET SendRequest(uint16_t port, const std::string& request)
{
    SOCKET s = Connect(port);
    SendAll(s, request.data(), request.size());
    return s;
}

// Idle connections the server must serve beside at no cost to a page request.
constexpr size_t kManyIdle = 300;

// Connections that send nothing. Both of their ends live in this process: its descriptor limit is
// raised (as far as the hard limit allows) to hold them.
std::vector<SOCKET> ConnectIdle(uint16_t port, size_t count)
{
    rlimit limit{};
    rlim_t wanted = static_cast<rlim_t>(2 * count + 256);
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<SOCKET> idle;
    for (size_t i = 0; i < count; ++i)
        idle.push_back(Connect(port));
    return idle;
}

// The listening sockets this process holds.
int ListeningSockets()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        int listening = 0;
        socklen_t length = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening)
            ++count;
    }
    return count;
}

void CloseAll(const std::vector<SOCKET>& sockets)
{
    for (SOCKET s : sockets)
        CloseSocket(s);
}

std::string Exchange(uint16_t port, const std::string& request)
{
    SOCKET s = SendRequest(port, request);
    std::string answer = ReadToEnd(s);
    CloseSocket(s);
    return answer;
}

struct Answer {
    std::string head;  // up to and with the blank line
    std::string body;
    std::string date;  // the date text of the Date line
};

Answer Split(const std::string& raw)
{
    Answer a;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        a.head = raw;
        return a;
    }
    a.head = raw.substr(0, end + 4);
    a.body = raw.substr(end + 4);
    size_t date = a.head.find("\r\nDate : ");
    size_t gmt = a.head.find(" GMT\r\n", date);
    if (date != std::string::npos && gmt != std::string::npos)
        a.date = a.head.substr(date + 9, gmt - date - 9);
    return a;
}

std::string OkHead(const std::string& date, const std::string& location, size_t length, const std::string& type)
{
    return "HTTP/1.1 200 OK\r\nDate : " + date + " GMT\r\nServer: Norvane Embedeed WEB Server\r\nContent-Location: " +
           location + "\r\nCache-Control: nocache\r\nAccept-Ranges: bytes\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\nContent-Type: " + type +
           "\r\nContent-Language: en\r\n\r\n";
}

std::string NotFoundHead(const std::string& date)
{
    return "HTTP/1.1 404 NotFound\r\nDate : " + date + " GMT\r\nServer: Norvane Embedeed WEB Server\r\nConnection: close\r\n\r\n";
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

const char kHtml[] = "text/html; charset=iso-8859-1";
const char kStreamUrl[] = "http://127.0.0.1:8090/stream.flv";

// One stream with the player web server opened on a free port of 127.0.0.1.
class WebPlayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Day and month names of the date text follow the user's locale; these tests read English.
        setenv("LC_ALL", "C", 1);
        ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
        port = FreePort();
        CopyText(stream.params.playerHost, "127.0.0.1");
        stream.params.playerPort = port;
        stream.params.width = 352;
        stream.params.height = 288;
        CopyText(stream.params.streamUrl, kStreamUrl);
    }
    void TearDown() override { stream.Stop({&plugin}); }

    void Open()
    {
        plugin.Open(&stream.params);
        ASSERT_EQ(LoadShared(stream.params.status), 1) << stream.status.Last();
    }

    LoadedPlugin plugin{"webplayer.so"};
    TestStream stream;
    uint16_t port = 0;
};

std::string FilledPage(unsigned width, unsigned playerHeight, const std::string& url)
{
    std::string page = MadeAsset("page.html");
    page = Replace(page, "%u", std::to_string(width));
    page = Replace(page, "%u", std::to_string(playerHeight));
    return Replace(page, "%s", url);
}

}  // namespace

TEST_F(WebPlayer, RequestTable)
{
    Open();
    const std::string page = FilledPage(352, 303, kStreamUrl);
    const std::string script = SourceAsset("writer.js");
    const std::string picture = SourceAsset("graphic.jpg");
    const std::string player = MadeAsset("vidpane.html");
    struct Case {
        std::string request;
        const char* location;  // null: the 404 head
        const char* type;
        const std::string* body;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", "index.html", kHtml, &page},
        {"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "index.html", kHtml, &page},
        {"GET / ", "index.html", kHtml, &page},
        {"GET /swfobject.js HTTP/1.1\r\n\r\n", "swfobject.js", kHtml, &script},
        {"GET /graphic.jpg HTTP/1.0\r\n\r\n", "graphic.jpg", "image/jpeg", &picture},
        {"GET /vidpane.swf?theFile=http%3A%2F%2F127.0.0.1%3A8090%2Fstream.flv&loopTrack=yes HTTP/1.1\r\n\r\n",
         "vidpane.swf", "text/html; charset=utf-8", &player},
        {"GET /index.html?x=1 HTTP/1.1\r\n\r\n", "index.html", kHtml, &page},
        {"get / HTTP/1.1\r\n\r\n", nullptr, nullptr, nullptr},
        {"HEAD / HTTP/1.1\r\n\r\n", nullptr, nullptr, nullptr},
        {"GET /?x HTTP/1.1\r\n\r\n", nullptr, nullptr, nullptr},
        {"GET /", nullptr, nullptr, nullptr},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", nullptr, nullptr, nullptr},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", nullptr, nullptr, nullptr},
        {"GET //index.html HTTP/1.1\r\n\r\n", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Answer a = Split(Exchange(port, c.request));
        ASSERT_FALSE(a.date.empty()) << a.head;
        if (!c.location) {
            EXPECT_EQ(a.head, NotFoundHead(a.date));
            EXPECT_EQ(a.body, "");
            continue;
        }
        EXPECT_EQ(a.head, OkHead(a.date, c.location, c.body->size(), c.type));
        EXPECT_EQ(a.body.size(), c.body->size());
        EXPECT_TRUE(a.body == *c.body);
    }
}

TEST_F(WebPlayer, DateTextIsTheCurrentUtcTime)
{
    Open();
    for (const char* request : {"GET / HTTP/1.1\r\n\r\n", "GET /nothing HTTP/1.1\r\n\r\n"}) {
        Answer a = Split(Exchange(port, request));
        tm parsed{};
        const char* end = strptime(a.date.c_str(), "%a, %d %b %Y %H:%M:%S", &parsed);
        ASSERT_NE(end, nullptr) << a.date;
        EXPECT_EQ(*end, '\0') << a.date;
        // ddd, dd MMM yyyy HH:mm:ss
        const char picture[] = "Aaa, 00 Aaa 0000 00:00:00";
        ASSERT_EQ(a.date.size(), sizeof picture - 1) << a.date;
        for (size_t i = 0; i < a.date.size(); ++i) {
            char want = picture[i], got = a.date[i];
            bool fits = want == '0' ? isdigit(got) : want == 'A' ? isupper(got) : want == 'a' ? islower(got) : got == want;
            EXPECT_TRUE(fits) << a.date << " at " << i;
        }
        double off = std::difftime(timegm(&parsed), std::time(nullptr));
        EXPECT_LT(std::abs(off), 120.0) << a.date;
    }
}

TEST_F(WebPlayer, PageIsFilledWithTheFrameSizeAndStreamAddress)
{
    Open();
    Answer a = Split(Exchange(port, "GET / HTTP/1.1\r\n\r\n"));
    const std::string& page = a.body;
    // 352 x 288 gives a player of 352 x 303.
    EXPECT_NE(page.find("new PlayerWriter(movie, \"vidpane\", \"352\", \"303\", \"#000000\")"), std::string::npos) << page;
    EXPECT_NE(page.find("id=\"flv_url\" name=\"flvstream\" title=\"the movie url\" value=\"http://127.0.0.1:8090/stream.flv\" size=\"44\""),
              std::string::npos);
    EXPECT_NE(page.find("<h1>Norvane Vidpane</h1>"), std::string::npos);
    EXPECT_NE(page.find("id=\"flashcontent\""), std::string::npos);
    EXPECT_NE(page.find("<script type=\"text/javascript\" src=\"swfobject.js\"></script>"), std::string::npos);
    EXPECT_EQ(page.find('%'), std::string::npos);
    // CR LF line ends, none after the last line.
    EXPECT_EQ(page.find("\r\n"), page.find('\n') - 1);
    EXPECT_EQ(page.substr(page.size() - 7), "</html>");
    size_t bare = 0;
    for (size_t i = 0; i < page.size(); ++i)
        bare += page[i] == '\n' && (i == 0 || page[i - 1] != '\r');
    EXPECT_EQ(bare, 0u);
}

TEST_F(WebPlayer, OddFrameSizesAreWrittenAsUnsignedNumbers)
{
    stream.params.width = 0;
    stream.params.height = -20;  // as %u of height + 15 writes it
    Open();
    std::string page = Split(Exchange(port, "GET /index.html HTTP/1.1\r\n\r\n")).body;
    EXPECT_NE(page.find("\"vidpane\", \"0\", \"4294967291\""), std::string::npos);
}

TEST_F(WebPlayer, StreamAddressCannotChangeThePage)
{
    CopyText(stream.params.streamUrl, "http://x/\"><script>alert('a&b')</script>");
    Open();
    std::string page = Split(Exchange(port, "GET / HTTP/1.1\r\n\r\n")).body;
    EXPECT_NE(page.find("value=\"http://x/&quot;&gt;&lt;script&gt;alert(&#39;a&amp;b&#39;)&lt;/script&gt;\""), std::string::npos);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
}

TEST_F(WebPlayer, PictureIsA320x240Jpeg)
{
    Open();
    std::string picture = Split(Exchange(port, "GET /graphic.jpg HTTP/1.1\r\n\r\n")).body;
    // A folder of its own: two test runs on one machine must not share the file.
    testkit::ScratchDir dir("webplayer-graphic");
    std::string path = dir.File("graphic.jpg");
    std::ofstream(path, std::ios::binary) << picture;
    FILE* probe = popen(("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                         path + "' 2>&1").c_str(), "r");
    ASSERT_NE(probe, nullptr);
    char line[256] = "";
    std::string said;
    while (fgets(line, sizeof line, probe))
        said += line;
    pclose(probe);
    EXPECT_EQ(said, "mjpeg,320,240\n");
}

TEST_F(WebPlayer, RequestSplitAcrossReceivesIsJudgedByItsFirstPart)
{
    Open();
    // The server answers the first part alone, without waiting for the rest of the line.
    struct Case {
        const char* first;
        bool page;
    } cases[] = {{"GET /index.h", false}, {"GET / ", true}, {"GE", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        Answer a = Split(Exchange(port, c.first));
        EXPECT_EQ(a.head.rfind(c.page ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 NotFound\r\n", 0), 0u) << a.head;
    }
}

TEST_F(WebPlayer, ConnectionThatSendsNothingAndClosesIsNotAnswered)
{
    Open();
    SOCKET silent = Connect(port);
    ::shutdown(silent, SHUT_WR);
    EXPECT_EQ(ReadToEnd(silent), "");
    CloseSocket(silent);
    EXPECT_EQ(Split(Exchange(port, "GET / HTTP/1.1\r\n\r\n")).head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(WebPlayer, SilentConnectionIsLetGoAndTheNextIsServed)
{
    Open();
    SOCKET silent = Connect(port);
    // Served beside the silent one, which is let go unanswered once its receive limit has passed.
    SOCKET next = SendRequest(port, "GET /graphic.jpg HTTP/1.1\r\n\r\n");
    Answer a = Split(ReadToEnd(next));
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(a.body.size(), SourceAsset("graphic.jpg").size());
    EXPECT_EQ(ReadToEnd(silent), "");
    CloseSocket(silent);
    CloseSocket(next);
}

TEST_F(WebPlayer, IdleConnectionsDoNotHoldThePage)
{
    Open();
    std::vector<SOCKET> idle = ConnectIdle(port, kManyIdle);
    // Behind all of them in the listen queue, and answered long before the first is given up on.
    int64_t start = MonotonicMs();
    Answer a = Split(Exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_LT(MonotonicMs() - start, 5000);
    const std::string page = FilledPage(352, 303, kStreamUrl);
    EXPECT_EQ(a.head, OkHead(a.date, "index.html", page.size(), kHtml));
    EXPECT_TRUE(a.body == page);
    CloseAll(idle);
}

TEST_F(WebPlayer, EachSilentConnectionIsLetGoAfterItsOwnReceiveLimit)
{
    Open();
    // Each limit counts from that connection's own start (taken before the connect, so that the
    // server's accept can only come later): the second, opened 2 s after the first, is not let go
    // with it.
    int64_t firstOpened = MonotonicMs();
    SOCKET first = Connect(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    int64_t secondOpened = MonotonicMs();
    SOCKET second = Connect(port);
    EXPECT_EQ(ReadToEnd(first), "");
    EXPECT_GE(MonotonicMs() - firstOpened, static_cast<int64_t>(CWebServer::kReceiveTimeoutMs));
    EXPECT_EQ(ReadToEnd(second), "");
    EXPECT_GE(MonotonicMs() - secondOpened, static_cast<int64_t>(CWebServer::kReceiveTimeoutMs));
    CloseSocket(first);
    CloseSocket(second);
}

TEST_F(WebPlayer, CloseEndsTheServerWhileBrowsersSendNothingOrReadNothing)
{
    Open();
    std::vector<SOCKET> silent = ConnectIdle(port, 20);
    // Browsers that ask for the player and never read: their answers block in the send.
    std::vector<SOCKET> stalled;
    for (int i = 0; i < 4; ++i)
        stalled.push_back(SendRequest(port, "GET /vidpane.swf HTTP/1.1\r\n\r\n"));
    // Answered behind them in the listen queue: every one of them has been taken up.
    EXPECT_EQ(Split(Exchange(port, "GET /graphic.jpg HTTP/1.1\r\n\r\n")).head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    int64_t start = MonotonicMs();
    plugin.Close(&stream.params);
    // Well before the silent connections would have been given up on their own.
    EXPECT_LT(MonotonicMs() - start, static_cast<int64_t>(CWebServer::kReceiveTimeoutMs) - 1000);
    for (SOCKET s : silent) {
        EXPECT_EQ(ReadToEnd(s), "");
        CloseSocket(s);
    }
    CloseAll(stalled);
    // Nothing listens any more.
    EXPECT_EQ(ConnectTcp(inet_addr("127.0.0.1"), port, 2000), INVALID_SOCKET);
}

TEST_F(WebPlayer, RequestLargerThanOneReceiveStillGetsTheWholeAnswer)
{
    Open();
    // The server reads 4096 bytes; the rest of the request is still arriving when it closes.
    std::string request = "GET /vidpane.swf HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(60000, 'c') + "\r\n\r\n";
    size_t expected = MadeAsset("vidpane.html").size();
    for (int i = 0; i < 3; ++i) {
        Answer a = Split(Exchange(port, request));
        EXPECT_EQ(a.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_EQ(a.body.size(), expected);
    }
}

TEST_F(WebPlayer, ListenFailuresAreReportedAndCloseStillEnds)
{
    SOCKET taken = ListenTcp("127.0.0.1", 0, 4);
    uint16_t takenPort = BoundPort(taken);
    struct Case {
        const char* host;
        int32_t port;
        const char* text;
    } cases[] = {
        {"127.0.0.1", takenPort, "Address already in use"},
        {"localhost", port, "Cannot assign requested address"},  // not a dotted address
        {"", port, "Cannot assign requested address"},
        {"192.0.2.1", port, "Cannot assign requested address"},  // not an address of this machine
        // The system would pick a port that the page's address cannot name.
        {"127.0.0.1", 0, "Cannot serve the player on port 0."},
        {"127.0.0.1", 0x10000, "Cannot serve the player on port 0."},  // the low 16 bits count
    };
    const int listening = ListeningSockets();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        TestStream failing;
        CopyText(failing.params.playerHost, c.host);
        failing.params.playerPort = c.port;
        failing.params.status = 5;
        plugin.Open(&failing.params);
        EXPECT_EQ(LoadShared(failing.params.status), 0);
        EXPECT_EQ(failing.status.Last(), c.text);
        EXPECT_EQ(ListeningSockets(), listening);
        int64_t start = MonotonicMs();
        failing.Stop({&plugin});
        EXPECT_LT(MonotonicMs() - start, 5000);
    }
    CloseSocket(taken);
}

TEST(WebServer, NoSocketForThePlayerIsReportedAsSuch)
{
    TestStream stream;
    CopyText(stream.params.playerHost, "127.0.0.1");
    stream.params.playerPort = FreePort();
    // Built once beforehand: the sanitizers' first checks of a new object type need descriptors.
    CWebServer(nullptr, &stream.params);
    stream.status.Clear();
    stream.params.status = 5;
    // Every descriptor number taken: the socket itself cannot be made.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = open("/dev/null", O_RDONLY);  // the lowest free number
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    CWebServer server(nullptr, &stream.params);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(stream.params.status, 0);
    EXPECT_EQ(stream.status.Last(), "Cannot create the player.");
}

TEST_F(WebPlayer, PortTakesTheLow16Bits)
{
    stream.params.playerPort = 0x30000 + port;
    Open();
    EXPECT_EQ(Split(Exchange(port, "GET / HTTP/1.1\r\n\r\n")).head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(WebPlayer, SecondOpenChangesNothingAndANewStreamListensAgainAtOnce)
{
    Open();
    TestStream other;
    other.params.status = 7;
    CopyText(other.params.playerHost, "127.0.0.1");
    other.params.playerPort = FreePort();
    plugin.Open(&other.params);
    EXPECT_EQ(other.params.status, 7);
    EXPECT_EQ(ConnectTcp(inet_addr("127.0.0.1"), static_cast<uint16_t>(other.params.playerPort), 2000), INVALID_SOCKET);

    // Served connections linger on the port after the stop; the next stream binds it all the same.
    for (int i = 0; i < 3; ++i)
        Exchange(port, "GET /graphic.jpg HTTP/1.1\r\n\r\n");
    plugin.Close(&stream.params);
    plugin.Close(&stream.params);
    plugin.Open(&stream.params);
    EXPECT_EQ(LoadShared(stream.params.status), 1) << stream.status.Last();
    EXPECT_EQ(Split(Exchange(port, "GET / HTTP/1.1\r\n\r\n")).head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(WebServer, MissingAssetsAreAnsweredWithTheNotFoundHead)
{
    static const uint8_t page[] = "<p>%u x %u %s</p>";
    PlayerResourceTable table{};
    table.items[kPageTemplate - 1] = {page, sizeof page - 1};
    TestStream stream;
    uint16_t port = FreePort();
    CopyText(stream.params.playerHost, "127.0.0.1");
    stream.params.playerPort = port;
    stream.params.width = 2;
    stream.params.height = 1;
    CopyText(stream.params.streamUrl, "u");
    {
        CWebServer server(&table, &stream.params);
        ASSERT_EQ(stream.params.status, 1);
        server.Start(0);
        EXPECT_EQ(Split(Exchange(port, "GET / HTTP/1.1\r\n\r\n")).body, "<p>2 x 16 u</p>");
        for (const char* request : {"GET /swfobject.js ", "GET /graphic.jpg ", "GET /vidpane.swf "}) {
            Answer a = Split(Exchange(port, request));
            EXPECT_EQ(a.head, NotFoundHead(a.date)) << request;
        }
        server.SignalStop();
        server.CloseListener();
        server.WaitFor(kThreadStopWaitMs);
    }
    PlayerResourceTable empty{};
    CWebServer server(&empty, &stream.params);
    server.Start(0);
    Answer a = Split(Exchange(port, "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(a.head, NotFoundHead(a.date));
}
