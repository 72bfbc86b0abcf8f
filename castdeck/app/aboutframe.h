// Wizard page 0: the codec libraries' licence notice and the full LGPL 2.1 text.
#pragma once

#include <QFrame>

class QTextEdit;

class TAboutFrm : public QFrame {
    Q_OBJECT
public:
    explicit TAboutFrm(QWidget* parent = nullptr);

    // The notice that names the codec libraries by their file names, before the licence text.
    static QString Notice();

    QTextEdit* License = nullptr;
};
