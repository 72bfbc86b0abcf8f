/*
 * Shows the place, size and state of one window and lets the user move or flash it. ReadTarget
 * fills the fields and runs when the dialog is shown or activated, on Refresh and after a move, so
 * typed numbers give way to what the window reports. All of this hangs on targetWindow, which is
 * not set here: while it is empty, reading, moving and flashing do nothing.
 */
#include "properties.h"

#include "numberbox.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// These limits serve both as the boxes' range and in To16, so a window at -40000 is shown at
// -32768.
constexpr int kMin16 = -32768;
constexpr int kMax16 = 32767;

// The up-downs hold signed 16-bit numbers; a value beyond is shown at the nearest end of that range.
int To16(int value) { return std::clamp(value, kMin16, kMax16); }

}  // namespace

TPropertiesForm::TPropertiesForm(QWidget* parent) : QDialog(parent, Qt::Tool)
{
    setObjectName("PropertiesForm");
    setWindowTitle("Properties");
    auto* layout = new QVBoxLayout(this);
    auto* tabs = new QTabWidget(this);
    auto* page = new QWidget(tabs);
    tabs->addTab(page, "&Properties");
    layout->addWidget(tabs);

    auto* grid = new QGridLayout(page);
    auto addBox = [&](const char* label, const char* name, const char* editName, int row) {
        grid->addWidget(new QLabel(QString::fromUtf8(label), page), row, 0);
        TNumberBox* box = new TNumberBox(page, name, editName, kMin16, kMax16, 1, 0);
        grid->addWidget(box, row, 1);
        return box;
    };
    Left = addBox("Left:", "Left", "Edit1", 0);
    Top = addBox("Top:", "Top", "Edit2", 1);
    // Despite their names, Right and Bottom hold a width and a height, not edge coordinates;
    // ReadTarget and Button1Click rely on that.
    Right = addBox("Width:", "Right", "Edit3", 2);
    Bottom = addBox("Height:", "Bottom", "Edit4", 3);

    auto* status = new QVBoxLayout;
    status->addWidget(new QLabel("Status:", page));
    Minim = new QCheckBox("Minimized", page);
    Minim->setObjectName("Minim");
    Ena = new QCheckBox("&Enabled", page);
    Ena->setObjectName("Ena");
    Unicode = new QCheckBox("&Unicode", page);
    Unicode->setObjectName("Unicode");
    status->addWidget(Minim);
    status->addWidget(Ena);
    status->addWidget(Unicode);
    status->addStretch();
    grid->addLayout(status, 0, 2, 4, 1);

    auto* buttons = new QHBoxLayout;
    Button1 = new QPushButton("&Move", this);
    Button1->setObjectName("Button1");
    Button2 = new QPushButton("&Flash", this);
    Button2->setObjectName("Button2");
    Button3 = new QPushButton("&Refresh", this);
    Button3->setObjectName("Button3");
    Button5 = new QPushButton("&OK", this);
    Button5->setObjectName("Button5");
    // Push buttons in a dialog are auto-default, so one of these with the focus would take the
    // Return key. With that off, Return goes to OK.
    for (QPushButton* button : {Button1, Button2, Button3})
        button->setAutoDefault(false);
    Button5->setDefault(true);
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    buttons->addWidget(Button3);
    buttons->addStretch();
    buttons->addWidget(Button5);
    layout->addLayout(buttons);

    connect(Button1, &QPushButton::clicked, this, &TPropertiesForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TPropertiesForm::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TPropertiesForm::Button3Click);
    connect(Button5, &QPushButton::clicked, this, &TPropertiesForm::Button5Click);
}

TPropertiesForm::~TPropertiesForm() = default;

void TPropertiesForm::ReadTarget()
{
    // Read into a local first, so a failed read leaves windowInfo and the fields with the last
    // values that were read.
    WindowInfo info;
    if (!targetWindow || !winlist::ReadWindow(targetWindow, info))
        return;
    // Keeps the numbers as read, while the boxes may show them limited to 16 bits.
    windowInfo = info;
    Left->setValue(To16(info.rect.left));
    Top->setValue(To16(info.rect.top));
    Right->setValue(To16(info.rect.width));
    Bottom->setValue(To16(info.rect.height));
    Minim->setChecked(info.minimized);
    Ena->setChecked(info.enabled);
    Unicode->setChecked(info.unicode);
}

void TPropertiesForm::Button1Click()
{
    if (!targetWindow)
        return;
    // Position takes in a valid number that is still being typed. The order is left, top, width,
    // height.
    winlist::MoveWindow(targetWindow, {Left->Position(), Top->Position(), Right->Position(), Bottom->Position()});
    // The window may not end up exactly where it was asked to go, so the fields are filled again
    // from its real place.
    ReadTarget();
}

void TPropertiesForm::Button2Click()
{
    if (targetWindow)
        winlist::FlashWindow(targetWindow);
}

void TPropertiesForm::Button3Click() { ReadTarget(); }

// Closes the dialog without applying the boxes; typed numbers reach the window through Move alone.
void TPropertiesForm::Button5Click() { accept(); }

void TPropertiesForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    ReadTarget();
}

void TPropertiesForm::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    // The event comes on losing activation as well as on gaining it. Reading only on the gain
    // leaves the fields alone while the user turns to another window; coming back then replaces
    // numbers not yet applied.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        ReadTarget();
}
