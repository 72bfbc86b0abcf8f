// castdeck: the live video encoder's wizard program.
#include "displaycheck.h"
#include "mainform.h"
#include "makerinfo.h"
#include "platform/socket.h"
#include "tunerform.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (!DisplayAvailable()) {
        std::fprintf(stderr, "%s\n", kNoDisplayText);
        return 1;
    }
    // The pull stream and the player page serve their viewers from this process.
    RaiseDescriptorLimit();
    QApplication app(argc, argv);
    QApplication::setApplicationName("castdeck");
    try {
        TMainForm mainForm;
        TTunerForm tunerForm(&mainForm);
        mainForm.SetTunerForm(&tunerForm);
        mainForm.show();
        return app.exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, kProgramCaption, QString::fromLocal8Bit(e.what()));
        return 1;
    }
}
