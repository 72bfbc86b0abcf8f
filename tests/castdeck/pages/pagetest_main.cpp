// The page tests' program: a Qt application on the offscreen platform with a settings store of its own.
#include "pagetest.h"

#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char** argv)
{
    // A store of our own, never the user's, and no window system needed for the pages themselves.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window list reads the X server of DISPLAY: tests that want one start their own.
    qunsetenv("DISPLAY");
    int result = 0;
    {
        QApplication application(argc, argv);
        testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
