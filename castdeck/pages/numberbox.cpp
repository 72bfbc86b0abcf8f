#include "numberbox.h"

#include <QLineEdit>

QSpinBox* MakeNumberBox(QWidget* parent, const char* name, const char* editName, int minimum, int maximum,
                        int step, int value)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setRange(minimum, maximum);
    box->setSingleStep(step);
    box->setValue(value);
    box->setGroupSeparatorShown(false);
    // A text that is not a number within the range falls back to the last accepted position.
    box->setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    if (auto* edit = box->findChild<QLineEdit*>())
        edit->setObjectName(QString::fromLatin1(editName));
    return box;
}
