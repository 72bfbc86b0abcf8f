// The pages' open-file dialogs: one file to open, a list of filters with the first chosen, and a
// size that suits the font in use.
#pragma once

#include <QStringList>

class QFileDialog;
class QWidget;

QFileDialog* MakeOpenDialog(QWidget* parent, const char* name, const QStringList& filters);
