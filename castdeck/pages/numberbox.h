// A number box with up/down arrows: a typed number counts only inside the range, so the position
// handed out is always a whole number within it. No thousands separator.
#pragma once

#include <QSpinBox>

// name is the arrows' object name (the one the logic reads), editName the box's own.
QSpinBox* MakeNumberBox(QWidget* parent, const char* name, const char* editName, int minimum, int maximum,
                        int step, int value);
