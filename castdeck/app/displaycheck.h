// Whether the program can open its window. Qt, started without a display, aborts with a hint that
// does not help; the program asks first and says what is needed.
#pragma once

// The line the program prints, on its own, when there is no display.
constexpr const char* kNoDisplayText =
    "castdeck needs a desktop (an X11 display, DISPLAY); without one, run it under Xvfb: "
    "xvfb-run -a build/bin/castdeck";

// True when Qt will find a display: the X server named by DISPLAY answers, or the user chose a Qt
// platform other than X11's (QT_QPA_PLATFORM, such as offscreen) that needs none.
bool DisplayAvailable();
