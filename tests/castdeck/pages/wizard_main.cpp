// The wizard walk's program: a private Xvfb with openbox started before the Qt application, so that
// the program's window, its preview panel and the windows it lists are real X windows; a settings
// store of its own.
#include "pagetest.h"
#include "wizardtest.h"

#include <QApplication>
#include <QTemporaryDir>

#include "xsession.h"

#include <cstring>
#include <memory>

int main(int argc, char** argv)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;

    // Listing the tests needs no server. The session outlives the application, which is connected
    // to it.
    std::unique_ptr<xsession::Session> x;
    if (!listing)
        x = std::make_unique<xsession::Session>(1280, 1024, true);
    if (!x || !x->Ready()) {
        wizardtest::xProblem = x ? x->Problem() : "";
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qunsetenv("DISPLAY");
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    int result = 0;
    {
        QApplication application(argc, argv);
        testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
