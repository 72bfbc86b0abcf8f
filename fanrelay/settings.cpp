#include "settings.h"

#include "cache.h"
#include "clients.h"

#include <cctype>
#include <cstring>

RelaySettings relaySettings{};
CCache relayCache;
CClients relayClients;

void SetDefaults(RelaySettings* settings)
{
    settings->gatePort = 8088;
    settings->httpPort = 80;
    settings->maxConnections = 100;
    settings->clients = &relayClients;
    settings->cache = &relayCache;
}

int32_t ParseDecimal(const char* text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX + int64_t{1})
            value = INT32_MAX + int64_t{1};
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    return static_cast<int32_t>(value);
}

void ParseArguments(RelaySettings* settings, int argc, const char* const* argv)
{
    // Each test looks at the argument the previous one may have moved onto, so in
    // "-gate -port 81" the text -port is both the gate value and the next option.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "-gate") == 0 && i + 1 < argc)
            settings->gatePort = ParseDecimal(argv[++i]);
        if (std::strcmp(argv[i], "-port") == 0 && i + 1 < argc)
            settings->httpPort = ParseDecimal(argv[++i]);
        if (std::strcmp(argv[i], "-maxconns") == 0 && i + 1 < argc)
            settings->maxConnections = ParseDecimal(argv[++i]);
    }
}
