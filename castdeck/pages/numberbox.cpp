#include "numberbox.h"

#include <QLineEdit>

TNumberBox::TNumberBox(QWidget* parent, const char* name, const char* editName, int minimum, int maximum, int step,
                       int value)
    : QSpinBox(parent)
{
    setObjectName(QString::fromLatin1(name));
    setRange(minimum, maximum);
    setSingleStep(step);
    setValue(value);
    setGroupSeparatorShown(false);
    // A number is taken when the user is done with it (leaves the box or presses Return), never a part
    // of it on the way: typing "45" over 5 must not pass through 4.
    setKeyboardTracking(false);
    // A text that is not a number within the range falls back to the last accepted position.
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    if (auto* edit = lineEdit())
        edit->setObjectName(QString::fromLatin1(editName));
}

bool TNumberBox::Typed(const QString& text, int& number) const
{
    bool ok = false;
    number = locale().toInt(text.trimmed(), &ok);
    if (!ok)
        number = text.trimmed().toInt(&ok);
    return ok && number >= minimum() && number <= maximum();
}

int TNumberBox::Position() const
{
    int number = 0;
    return Typed(cleanText(), number) ? number : value();
}

int TNumberBox::Settle()
{
    interpretText();
    return value();
}

QValidator::State TNumberBox::validate(QString& text, int& pos) const
{
    QValidator::State state = QSpinBox::validate(text, pos);
    if (state != QValidator::Invalid)
        return state;
    // Digits with at most one leading minus are on their way to a number: kept as typed, judged when
    // the user is done. The minus is kept where the range has no negatives too, so that "-1" is judged
    // as -1 (outside) and never taken as the 1 that would remain if the sign were refused.
    QString digits = text.trimmed();
    if (digits.startsWith(QLatin1Char('-')))
        digits.remove(0, 1);
    if (digits.size() > 12)
        return QValidator::Invalid;
    for (QChar c : digits) {
        if (!c.isDigit())
            return QValidator::Invalid;
    }
    return QValidator::Intermediate;
}
