/*
 * Checks how a reported kind and value turn into a line of status text. One test runs a table of
 * kinds and values, each through a fresh handler whose recorder shows whether a text came out and
 * which. The last goes through the forwarding functions, which start from a stream's parameters,
 * and changes the status there to tell the two apart.
 */
#include "pluginhost.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dlfcn.h>
#include <netdb.h>

namespace {

// text is compared only where shows is true, so silent rows leave it null; an empty string still
// demands one recorded text.
struct Case {
    const char* name;
    int kind;
    // For kind 0 the address of a zero-terminated UTF-16 string, otherwise a number.
    intptr_t value;
    bool shows;
    const char* text;
};

}  // namespace

TEST(CErrorHandler, ReportKinds)
{
    // Kind 2 reads the transfer library's table only when the process has it loaded, as a source does.
    void* curl = dlopen("libcurl.so.4", RTLD_NOW);
    ASSERT_NE(curl, nullptr) << dlerror();

    static const char16_t hello[] = u"Hello.";
    // Kind 1 takes errno values and name lookup codes alike; glibc makes the latter negative, so
    // the two cannot collide.
    const Case cases[] = {
        {"text", 0, reinterpret_cast<intptr_t>(hello), true, "Hello."},
        {"empty text clears", 0, reinterpret_cast<intptr_t>(u""), true, ""},
        {"system error", 1, ECONNREFUSED, true, "Connection refused"},
        {"name lookup error", 1, EAI_NONAME, true, "Name or service not known"},
        {"system code 0 ignored", 1, 0, false, nullptr},
        {"system code without text", 1, 987654, true, "Unknown error."},
        {"transfer error", 2, 6, true, "Couldn't resolve host name"},
        {"transfer code 0 ignored", 2, 0, false, nullptr},
        {"transfer code neither table knows", 2, 987654, true, "Unknown error."},
        {"kind 3", 3, ECONNREFUSED, false, nullptr},
        {"negative kind", -1, ECONNREFUSED, false, nullptr},
    };
    for (const Case& c : cases) {
        StatusRecorder recorder;
        CErrorHandler handler(&StatusRecorder::Target, &recorder);
        handler.Report(c.kind, c.value);
        auto texts = recorder.Texts();
        if (!c.shows) {
            EXPECT_TRUE(texts.empty()) << c.name;
            continue;
        }
        // Asserted rather than expected, because texts[0] must exist below.
        ASSERT_EQ(texts.size(), 1u) << c.name;
        EXPECT_EQ(texts[0], c.text) << c.name;
    }
    dlclose(curl);
}

TEST(CErrorHandler, LongestTextThatFitsIsShownWhole)
{
    StatusRecorder recorder;
    CErrorHandler handler(&StatusRecorder::Target, &recorder);
    // With the terminating zero, 259 characters occupy 260 UTF-16 units.
    std::u16string text(259, u'x');
    handler.Report(0, reinterpret_cast<intptr_t>(text.c_str()));
    EXPECT_EQ(recorder.Last(), std::string(259, 'x'));
}

TEST(CErrorHandler, Forwarders)
{
    static const char16_t text[] = u"Failure.";
    const auto value = reinterpret_cast<intptr_t>(text);

    TestStream stream;
    ForwardSinkReport(&stream.params, 0, value);
    ForwardReport(&stream.params, 0, value);
    EXPECT_EQ(stream.status.Texts().size(), 2u);

    // Once the stop has begun the sinks are silent; other plug-ins still show.
    stream.status.Clear();
    stream.params.status = kStatusStopping;
    ForwardSinkReport(&stream.params, 1, ECONNRESET);
    EXPECT_TRUE(stream.status.Texts().empty());
    // The same report as above, so the silence there came from the status.
    ForwardReport(&stream.params, 1, ECONNRESET);
    EXPECT_EQ(stream.status.Last(), "Connection reset by peer");

    // Without a reporter everything is dropped.
    StreamParams bare{};
    // Nothing can be recorded here: the check is that the calls return, even with null parameters.
    ForwardReport(&bare, 0, value);
    ForwardSinkReport(&bare, 0, value);
    ForwardReport(nullptr, 0, value);
}
