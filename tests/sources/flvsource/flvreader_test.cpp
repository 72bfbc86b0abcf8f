// The readers against real files and real servers: a local path, http, https and ftp.
#include "credentials.h"
#include "flvfixture.h"
#include "flvreader.h"
#include "pluginhost.h"
#include "sourcehost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

using flvfixture::Body;
using flvfixture::Peer;
using flvfixture::Tag;
using sourcehost::Shell;

// Runs the FLV readers over the same sample file from disk and from test servers, and compares
// what comes out with the tags that went in. The fixture writes the sample into a temporary
// folder, the servers take that folder as their root, and ReadAll opens a reader and drains it
// into a ReadBack for the tests to check. The exported credentials function stands in for the host
// program: it takes its answers from one process-wide prompt object, which also notes the sites it
// was asked about. Because that prompt and the fixture's status texts outlast a single case, the
// table-driven tests reset them before a reader is opened.
credentials::Prompt& credentials::Current()
{
    static Prompt prompt;
    return prompt;
}

// Returns 1 with both buffers filled from the oldest queued answer, or 0 with the buffers
// untouched when none is queued. Default visibility keeps the symbol exported even in a build that
// hides symbols.
extern "C" __attribute__((visibility("default"))) int CastdeckCredentials(const char* site, char* user,
                                                                           char* password, int size)
{
    credentials::Prompt& p = credentials::Current();
    std::lock_guard<std::mutex> lock(p.lock);
    // Noted before the queue is looked at, so a prompt that gets no answer still counts as asked.
    p.asked.push_back(site);
    if (p.answers.empty())
        return 0;
    // The structured binding holds a copy of the pair, so both strings stay valid after the erase
    // below.
    auto [name, secret] = p.answers.front();
    p.answers.erase(p.answers.begin());
    // snprintf cuts a long name to size - 1 characters and still ends it with a null.
    std::snprintf(user, size_t(size), "%s", name.c_str());
    std::snprintf(password, size_t(size), "%s", secret.c_str());
    return 1;
}

namespace {

const std::string kScripts = FLV_TEST_SCRIPTS;

// The head's tag, then tags of every kind: one with DataSize 0, one past 16,777,215 ms (its
// TimestampExtended set), one bigger than what the transfer may bring ahead of the reads.
std::vector<Tag> SampleTags()
{
    // The first entry becomes part of the head, so a reader relays six of these seven tags.
    // 0x01000010 is 16,777,232 ms, which needs the extended byte, and 3 << 20 is 3,145,728 bytes,
    // which still fits a 24-bit DataSize.
    return {
        {flv::kTagScript, 0, Body(40, 1)},
        {flv::kTagVideo, 0, Body(300, 2)},
        {flv::kTagAudio, 40, {}},
        {flv::kTagAudio, 80, Body(1, 3)},
        {flv::kTagVideo, 0x01000010, Body(5, 4)},
        {flv::kTagVideo, 0x01000020, Body(3 << 20, 5)},
        {0x1F, 0x01000030, Body(7, 6)},  // an unknown type is relayed alike
    };
}

// What a reader gives: the head, then each tag's 12-byte block and rest, and the last ReadTag result.
struct ReadBack {
    // Starts at -2, which none of the tests expects as a result, so a value never filled in cannot
    // pass for one; the same goes for last.
    int opened = -2;
    std::vector<uint8_t> head;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint32_t> times;
    int last = -2;
};

// Drains the reader until ReadTag gives something other than 1: the tests expect -1 at the end of
// the data and 0 after a failure. Tags are read even when Open failed, which lets the tests check
// that a refused source relays nothing.
ReadBack ReadAll(CFlvFile& reader, const std::string& name)
{
    ReadBack out;
    out.opened = reader.Open(Utf8ToUtf16(name).c_str());
    if (out.opened == 1) {
        out.head.assign(reader.header, reader.header + sizeof reader.header);
        out.head.insert(out.head.end(), reader.firstTag, reader.firstTag + reader.firstTagSize);
    }
    for (;;) {
        out.last = reader.ReadTag();
        if (out.last != 1)
            break;
        // Copied out at once, because the next ReadTag reuses the reader's fields.
        std::vector<uint8_t> record(reader.tagHeader, reader.tagHeader + sizeof reader.tagHeader);
        record.insert(record.end(), reader.tagBody, reader.tagBody + reader.tagBodySize);
        // A record is an 11-byte header, the data and a 4-byte PreviousTagSize. With 12 bytes
        // already in tagHeader, DataSize + 11 + 4 - 12 = DataSize + 3 remain. For the empty audio
        // tag the 12th byte already belongs to PreviousTagSize, and 3 bytes are left.
        EXPECT_EQ(reader.tagBodySize, flv::DataSize(reader.tagHeader) + 3);
        out.records.push_back(std::move(record));
        out.times.push_back(reader.timestamp);
    }
    return out;
}

class Readers : public ::testing::Test {
protected:
    // A fatal failure here, including one inside Write, makes gtest skip the test's body.
    void SetUp() override
    {
        ASSERT_FALSE(dir.Path().empty());
        tags = SampleTags();
        Write("sample.flv", flvfixture::File(tags));
    }
    void Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        ASSERT_TRUE(flvparse::WriteFile(dir.File(name), bytes));
    }
    // Starts flvserver.py on the fixture's folder with extra options. The check is an EXPECT
    // because ASSERT macros need a function returning void; port 0 means the server never printed
    // its PORT line.
    std::unique_ptr<Peer> Http(std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {"/usr/bin/python3", kScripts + "/flvserver.py", "--root", dir.Path()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto peer = std::make_unique<Peer>(argv);
        EXPECT_NE(peer->Port(), 0);
        return peer;
    }
    // A certificate for 127.0.0.1 made now, its own issuer.
    void MakeCertificate()
    {
        std::string out;
        ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir.File("key.pem") +
                        " -out " + dir.File("cert.pem"), &out), 0) << out;
    }
    // userInfo goes in as it stands, so it must bring its own "@", as in "viewer:s3cret@".
    std::string Url(const char* scheme, const Peer& peer, const std::string& file = "sample.flv",
                    const std::string& userInfo = "")
    {
        return std::string(scheme) + "://" + userInfo + "127.0.0.1:" + std::to_string(peer.Port()) + "/" + file;
    }

    // The folder belongs to the fixture while the servers are locals of the tests, so they are
    // killed before it goes away.
    sourcehost::TempDir dir;
    TestStream stream;
    std::vector<Tag> tags;
};

}  // namespace

TEST_F(Readers, EverySourceGivesTheFileTagByTag)
{
    MakeCertificate();
    auto http = Http();
    auto https = Http({"--cert", dir.File("cert.pem"), "--key", dir.File("key.pem")});
    // ftp has no status step: a server that speaks no HTTP at all serves it.
    Peer ftp({"/usr/bin/python3", kScripts + "/ftpserver.py", "--root", dir.Path()});
    ASSERT_NE(ftp.Port(), 0);

    auto file = flvfixture::File(tags);
    // 68 bytes: 13 for the file header and PreviousTagSize0, 11 for the first tag's header, 40 for
    // its body and 4 for its PreviousTagSize.
    std::vector<uint8_t> head(file.begin(), file.begin() + 24 + 40 + 4);
    struct Case {
        std::string name;
        bool remote;
    } cases[] = {
        {dir.File("sample.flv"), false},
        {Url("http", *http), true},
        {Url("https", *https), true},
        {Url("ftp", ftp), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.status.Clear();
        std::unique_ptr<CFlvFile> reader;
        if (c.remote) {
            auto remote = std::make_unique<CRemoteFile>(&stream.params);
            // Makes the self-signed certificate acceptable to the https case, and has to be set
            // before Open connects. RemoteFailuresRelayNothing leaves it out and expects a
            // refusal.
            remote->caFile = dir.File("cert.pem");
            reader = std::move(remote);
        } else {
            reader = std::make_unique<CLocalFile>(&stream.params);
        }
        ReadBack got = ReadAll(*reader, c.name);
        ASSERT_EQ(got.opened, 1) << stream.status.Last();
        EXPECT_EQ(got.head, head);
        ASSERT_EQ(got.records.size(), tags.size() - 1);
        // Starts at 1 because tags[0] came with the head, so records and times run one index
        // behind tags.
        for (size_t i = 1; i < tags.size(); ++i) {
            EXPECT_EQ(got.records[i - 1], flvfixture::Record(tags[i])) << "tag " << i;
            EXPECT_EQ(got.times[i - 1], tags[i].time) << "tag " << i;
        }
        EXPECT_EQ(got.last, -1);
        EXPECT_TRUE(stream.status.Texts().empty()) << stream.status.Last();
    }
}

// Tells a file that ends from one that fails. An end between tags, or before the head is complete,
// gives -1; a cut inside a tag, a wrong signature or a missing file gives 0.
TEST_F(Readers, ShortBrokenAndForeignLocalFiles)
{
    auto file = flvfixture::File(tags);
    Write("head-only.flv", std::vector<uint8_t>(file.begin(), file.begin() + 24 + 40 + 4));
    Write("ten-bytes.flv", std::vector<uint8_t>(file.begin(), file.begin() + 10));
    // 68 bytes of head, the 315-byte record of the first video tag (11 + 300 + 4), then 5 of the
    // 11 header bytes of the next one.
    Write("cut.flv", std::vector<uint8_t>(file.begin(), file.begin() + 24 + 40 + 4 + 315 + 5));
    std::vector<uint8_t> foreign = file;
    // Overwrites just the signature, so the rest is still well-formed FLV and the refusal can come
    // from those three bytes alone.
    std::memcpy(foreign.data(), "GIF", 3);
    Write("foreign.flv", foreign);
    struct Case {
        const char* name;
        int opened;
        size_t tags;
        int last;
        std::vector<std::string> texts;
    } cases[] = {
        {"head-only.flv", 1, 0, -1, {}},
        {"ten-bytes.flv", 0, 0, -1, {}},
        {"cut.flv", 1, 1, 0, {}},                 // the second tag is cut inside its header
        {"foreign.flv", 0, 0, 0, {}},             // not FLV: none of it goes out as tags
        {"missing.flv", 0, 0, 0, {"No such file or directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.status.Clear();
        CLocalFile reader(&stream.params);
        ReadBack got = ReadAll(reader, dir.File(c.name));
        EXPECT_EQ(got.opened, c.opened);
        EXPECT_EQ(got.records.size(), c.tags);
        EXPECT_EQ(got.last, c.last);
        EXPECT_EQ(stream.status.Texts(), c.texts);
    }
}

// Prompts are counted per case: a rejected answer leads to a second prompt, while user-info in the
// address is tried first and needs none. The site passed to the prompt is scheme, host and port,
// without path or user-info.
TEST_F(Readers, A401AsksTheHostAndSendsAgainAndNeverShowsThePassword)
{
    auto server = Http({"--auth", "viewer:s3cret"});
    const std::string site = "http://127.0.0.1:" + std::to_string(server->Port());
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> answers;
        std::string userInfo;
        int opened;
        size_t prompts;
        std::vector<std::string> texts;
    } cases[] = {
        {"no credentials, no answer", {}, "", 0, 1, {"Login denied"}},
        {"the host's answer", {{"viewer", "s3cret"}}, "", 1, 1, {}},
        {"a wrong answer, then the right one", {{"viewer", "nope"}, {"viewer", "s3cret"}}, "", 1, 2, {}},
        {"the address's own user-info", {}, "viewer:s3cret@", 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.status.Clear();
        credentials::Answer(c.answers);
        CRemoteFile reader(&stream.params);
        ReadBack got = ReadAll(reader, Url("http", *server, "sample.flv", c.userInfo));
        EXPECT_EQ(got.opened, c.opened);
        auto asked = credentials::Asked();
        EXPECT_EQ(asked.size(), c.prompts);
        for (const auto& s : asked)
            EXPECT_EQ(s, site);
        EXPECT_EQ(stream.status.Texts(), c.texts);
        if (c.opened) {
            EXPECT_EQ(got.records.size(), tags.size() - 1);
            EXPECT_EQ(got.last, -1);
        } else {
            // The server's page is not taken for the file.
            EXPECT_TRUE(got.records.empty());
            EXPECT_EQ(got.last, 0);
        }
        for (const auto& text : stream.status.Texts())
            EXPECT_EQ(text.find("s3cret"), std::string::npos);
    }
    // The prompt is static and outlives this test, hence the empty answer list at the end.
    credentials::Answer({});
}

TEST_F(Readers, RedirectsAreFollowedToHttpAndHttpsOnlyAndCarryNoCredentialsElsewhere)
{
    // Another host, as the transfer sees it: "localhost", not "127.0.0.1".
    auto guarded = Http({"--auth", "viewer:s3cret"});
    const std::string elsewhere = "http://localhost:" + std::to_string(guarded->Port()) + "/sample.flv";
    // Pairs of path=target. "/twice.flv" takes two hops to the sample, and "/loop.flv" points at
    // itself until the redirect limit ends it.
    auto server = Http({"--redirect", "/moved.flv=/sample.flv", "--redirect", "/twice.flv=/moved.flv",
                        "--redirect", "/to-file.flv=file://" + dir.File("sample.flv"), "--redirect",
                        "/loop.flv=/loop.flv", "--redirect", "/elsewhere.flv=" + elsewhere});
    struct Case {
        std::string name;
        std::string userInfo;
        int opened;
        std::vector<std::string> texts;
        std::vector<std::string> asked;  // sites the credentials prompt was asked for
    } cases[] = {
        {"moved.flv", "", 1, {}, {}},
        {"twice.flv", "", 1, {}, {}},
        {"to-file.flv", "", 0, {"Unsupported protocol"}, {}},
        {"loop.flv", "", 0, {"Number of redirects hit maximum amount"}, {}},
        // The address's own credentials stay with 127.0.0.1: the other host asks for its own.
        {"elsewhere.flv", "viewer:s3cret@", 0, {"Login denied"},
         {"http://localhost:" + std::to_string(guarded->Port())}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.status.Clear();
        credentials::Answer({});
        CRemoteFile reader(&stream.params);
        ReadBack got = ReadAll(reader, Url("http", *server, c.name, c.userInfo));
        EXPECT_EQ(got.opened, c.opened);
        EXPECT_EQ(stream.status.Texts(), c.texts);
        // Compares the sites themselves: the prompt must name localhost, where the redirect led,
        // and not the address that was opened.
        EXPECT_EQ(credentials::Asked(), c.asked);
        if (c.opened) {
            ASSERT_EQ(got.records.size(), tags.size() - 1);
            EXPECT_EQ(got.records.back(), flvfixture::Record(tags.back()));
            EXPECT_EQ(got.last, -1);
        } else {
            EXPECT_TRUE(got.records.empty());
            EXPECT_EQ(got.last, 0);
        }
    }
    // Credentials given for the host the redirect led to go there, and the file comes.
    stream.status.Clear();
    credentials::Answer({{"viewer", "s3cret"}});
    CRemoteFile reader(&stream.params);
    ReadBack got = ReadAll(reader, Url("http", *server, "elsewhere.flv"));
    EXPECT_EQ(got.opened, 1) << stream.status.Last();
    EXPECT_EQ(got.records.size(), tags.size() - 1);
    credentials::Answer({});
}

TEST_F(Readers, RemoteFailuresRelayNothing)
{
    MakeCertificate();
    auto https = Http({"--cert", dir.File("cert.pem"), "--key", dir.File("key.pem")});
    auto notFound = Http({"--status", "404"});
    Peer ftp({"/usr/bin/python3", kScripts + "/ftpserver.py", "--root", dir.Path()});
    ASSERT_NE(ftp.Port(), 0);
    // Port 0 lets the system pick a free port. Once the listener is closed nothing accepts there,
    // which gives the connection-refused case its address.
    SOCKET unused = ListenTcp("127.0.0.1", 0, 1);
    uint16_t closedPort = BoundPort(unused);
    CloseSocket(unused);
    struct Case {
        std::string name;
        std::string text;  // empty: none
    } cases[] = {
        // A certificate nobody vouches for is refused: the system's store knows nothing of it.
        {Url("https", *https), "SSL peer certificate or SSH remote key was not OK"},
        {Url("http", *notFound), ""},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/sample.flv", "Couldn't connect to server"},
        {Url("ftp", ftp, "missing.flv"), "Remote file not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.status.Clear();
        CRemoteFile reader(&stream.params);
        ReadBack got = ReadAll(reader, c.name);
        EXPECT_EQ(got.opened, 0);
        EXPECT_TRUE(got.records.empty());
        EXPECT_EQ(got.last, 0);
        if (!c.text.empty()) {
            EXPECT_EQ(stream.status.Texts(), std::vector<std::string>{c.text});
        }
    }
}

TEST_F(Readers, AnAbortEndsAReadThatWaitsOnAStalledServer)
{
    // The server sends the head and the first tag, then nothing while the connection stays open.
    auto file = flvfixture::File(tags);
    // 388 bytes: the 68-byte head, the 315-byte first tag and 5 bytes of the next header, so the
    // second ReadTag blocks in the middle of a tag.
    auto server = Http({"--stall-after", std::to_string(24 + 40 + 4 + 315 + 5)});
    CRemoteFile reader(&stream.params);
    ASSERT_EQ(reader.Open(Utf8ToUtf16(Url("http", *server)).c_str()), 1) << stream.status.Last();
    ASSERT_EQ(reader.ReadTag(), 1);
    // Runs on its own thread so that this one can call Abort meanwhile. The future is declared
    // after the reader, and its destructor waits for the call, so the reader outlives the read
    // even when an ASSERT leaves early.
    auto blocked = std::async(std::launch::async, [&] { return reader.ReadTag(); });
    // Still waiting after 300 ms shows that the read is really blocked; otherwise the abort would
    // prove nothing.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    reader.Abort();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 0);
    // The abort is lasting: a later read gives 0 at once instead of going back to the stalled
    // connection. It also counts as no error, so the status line stays empty.
    EXPECT_EQ(reader.ReadTag(), 0);
    EXPECT_TRUE(stream.status.Texts().empty()) << stream.status.Last();
}
