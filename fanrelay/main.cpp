// fanrelay: relays one pushed live FLV stream to many viewers until a token is read from standard
// input (or the input ends).
#include "cache.h"
#include "clients.h"
#include "console.h"
#include "platform/socket.h"
#include "settings.h"
#include "streamer.h"

#include <clocale>
#include <cstdio>

namespace {

CStreamer* streamer = nullptr;

}  // namespace

int main(int argc, char** argv)
{
    // The line prefix shows the date and time the way the user's locale writes them.
    std::setlocale(LC_ALL, "");
    RaiseDescriptorLimit();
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
