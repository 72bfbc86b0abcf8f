// The window properties dialog: a listed window's rectangle and states, and moving or flashing it.
#pragma once

#include "numberbox.h"
#include "streamparams.h"
#include "windowlist.h"

#include <QDialog>

class QCheckBox;
class QPushButton;

class TPropertiesForm : public QDialog {
    Q_OBJECT
public:
    explicit TPropertiesForm(QWidget* parent = nullptr);
    ~TPropertiesForm() override;

    // The window shown and acted on; 0 until a window is shown.
    WindowHandle targetWindow = 0;
    WindowInfo windowInfo;

    TNumberBox* Left = nullptr;
    TNumberBox* Top = nullptr;
    TNumberBox* Right = nullptr;   // the width
    TNumberBox* Bottom = nullptr;  // the height
    QCheckBox* Minim = nullptr;
    QCheckBox* Ena = nullptr;
    QCheckBox* Unicode = nullptr;
    QPushButton* Button1 = nullptr;  // Move
    QPushButton* Button2 = nullptr;  // Flash
    QPushButton* Button3 = nullptr;  // Refresh
    QPushButton* Button5 = nullptr;  // OK

public slots:
    // Reads targetWindow into the controls; a window that cannot be read changes nothing.
    void ReadTarget();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button5Click();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
};
