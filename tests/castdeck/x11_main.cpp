// The end-to-end tests' program: its own Xvfb (a free display picked by Xvfb itself) with openbox,
// started before the Qt application so that the window is a real X11 window with real ids, and a
// settings store of its own.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// After Qt: Xlib's macros clash with Qt's names.
#include "xsession.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    // Parallel test programs each start a server; one that loses a race for its display is
    // replaced by a fresh one. The session outlives the application, which is connected to it.
    std::unique_ptr<xsession::Session> x;
    for (int attempt = 0; attempt < 4 && !(x && x->Ready()); ++attempt) {
        x.reset();
        x = std::make_unique<xsession::Session>(1280, 1024, true);
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 1;
    if (x->Ready()) {
        {
            QApplication application(argc, argv);
            result = RUN_ALL_TESTS();
        }
    } else {
        std::fprintf(stderr, "no X server with openbox came up: %s\n", x->Problem().c_str());
    }
    return result;
}
