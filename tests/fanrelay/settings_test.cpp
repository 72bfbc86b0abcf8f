/*
 * Checks the relay's start-up settings: the values in force before any argument is read, and what
 * a command line makes of them. Each command-line case fills fresh settings with the defaults and
 * then parses, so the expected numbers show both what an option changed and what it left alone. No
 * case depends on the one before.
 */
#include "cache.h"
#include "clients.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

TEST(RelaySettings, DefaultsPointAtTheProgramsQueueAndViewerList)
{
    RelaySettings settings{};
    SetDefaults(&settings);
    EXPECT_EQ(settings.gatePort, 8088);
    EXPECT_EQ(settings.httpPort, 80);
    EXPECT_EQ(settings.maxConnections, 100);
    EXPECT_EQ(settings.clients, &relayClients);
    EXPECT_EQ(settings.cache, &relayCache);
    EXPECT_EQ(settings.gateway, nullptr);
}

TEST(RelaySettings, CommandLine)
{
    struct Case {
        std::vector<std::string> args;  // after the program's own name
        int32_t gate, port, limit;
    };
    // Numbers are read as far as they go: leading blanks and a sign are accepted, "  -12xyz" gives
    // -12, text without digits gives 0, and a value too large stops at the int32_t limit. Ports
    // are not cut to 16 bits: 70000 stays 70000.
    const Case cases[] = {
        {{}, 8088, 80, 100},
        {{"-gate"}, 8088, 80, 100},  // an option without a value is ignored
        {{"-port", "8080", "-maxconns"}, 8088, 8080, 100},
        {{"-gate", "9000", "-port", "8080"}, 9000, 8080, 100},
        {{"-maxconns", "abc"}, 8088, 80, 0},
        {{"-GATE", "9000"}, 8088, 80, 100},  // options are case-sensitive
        {{"--gate", "9000", "gate", "1"}, 8088, 80, 100},
        {{"-gate", "-port", "81"}, 0, 81, 100},  // -port is the gate value and then an option
        {{"-gate", "1", "-gate", "2"}, 2, 80, 100},
        {{"-maxconns", "  -12xyz"}, 8088, 80, -12},
        {{"-port", "+70000"}, 8088, 70000, 100},
        {{"-port", "\t 443 "}, 8088, 443, 100},
        {{"-maxconns", "99999999999"}, 8088, 80, INT32_MAX},
        {{"-maxconns", "-2147483648"}, 8088, 80, INT32_MIN},
        {{"-maxconns", "-99999999999"}, 8088, 80, INT32_MIN},
        {{"-maxconns", "--5"}, 8088, 80, 0},
        {{"-maxconns", ""}, 8088, 80, 0},
        {{"extra", "-maxconns", "7", "-port", "1", "-gate", "2"}, 2, 1, 7},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"fanrelay"};
        std::string shown;
        // Taken by reference because argv keeps pointers into these strings; a copy would be gone
        // after each pass.
        for (const std::string& arg : c.args) {
            argv.push_back(arg.c_str());
            shown += " [" + arg + "]";
        }
        RelaySettings settings{};
        SetDefaults(&settings);
        ParseArguments(&settings, static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(settings.gatePort, c.gate) << shown;
        EXPECT_EQ(settings.httpPort, c.port) << shown;
        EXPECT_EQ(settings.maxConnections, c.limit) << shown;
    }
}
