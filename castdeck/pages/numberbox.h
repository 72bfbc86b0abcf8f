// A number box with up/down arrows: a typed number counts only when it lies within the range, and any
// other text leaves the last accepted position in force, so the position handed out is always a whole
// number within the range. No thousands separator.
#pragma once

#include <QSpinBox>

class TNumberBox : public QSpinBox {
public:
    // name is the arrows' object name (the one the logic reads), editName the box's own.
    TNumberBox(QWidget* parent, const char* name, const char* editName, int minimum, int maximum, int step,
               int value);

    // The position in force: what the box shows when that is a number within the range, else the last
    // accepted position (which leaving the box or Return shows again).
    int Position() const;
    // Takes what is typed as leaving the box does (a number within the range is accepted, anything
    // else gives way to the last accepted position) and hands out the position: a store made while the
    // box still has the focus writes what the box then shows.
    int Settle();

protected:
    // Any run of digits, with or without a leading minus, may be typed, so that "45" or "-1" is seen
    // whole before it is judged; only a number within the range is accepted.
    QValidator::State validate(QString& text, int& pos) const override;

private:
    bool Typed(const QString& text, int& number) const;
};
