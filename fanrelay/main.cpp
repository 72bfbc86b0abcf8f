// fanrelay: relays one pushed live FLV stream to many viewers until a token is read from standard
// input (or the input ends).
#include "cache.h"
#include "clients.h"
#include "console.h"
#include "settings.h"
#include "streamer.h"

#include <clocale>
#include <cstdio>

#include <sys/resource.h>

namespace {

CStreamer* streamer = nullptr;

}  // namespace

int main(int argc, char** argv)
{
    // The line prefix shows the date and time the way the user's locale writes them.
    std::setlocale(LC_ALL, "");
    // Every gate connection and viewer is a descriptor: as many as the system lets this process have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ConsoleLine("Release: 2.2.0");
    SetDefaults(&relaySettings);
    ParseArguments(&relaySettings, argc, argv);

    streamer = new (std::nothrow) CStreamer(&relaySettings);
    if (streamer)
        streamer->Start(0);
    ConsoleLine("Press CTRL-C to stop.");

    // One token (any word, then Enter) or the end of the input; blank lines do not count.
    int token = 0;
    if (std::scanf("%d", &token) < 0)
        token = 0;

    if (streamer) {
        streamer->RequestStop();
        // Nothing more goes out to viewers; their senders end at once.
        relaySettings.clients->StopSending();
        streamer->WaitFor(kThreadStopWaitMs);
        delete streamer;
        streamer = nullptr;
    }
    return 0;
}
