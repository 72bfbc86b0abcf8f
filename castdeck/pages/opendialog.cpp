#include "opendialog.h"

#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QListView>
#include <QScreen>
#include <QSplitter>
#include <QTreeView>

#include <algorithm>

namespace {

// Wide enough for the side bar and the four columns of the file list in the font in use.
constexpr int kDialogChars = 130;

// Qt sizes the file list's columns to short sample texts ("mp3Folder") and the side bar to a fixed
// share, so sizes, types, dates and places come out cut ("PN...ge", "Com...") in common fonts. Each is
// sized to what it shows instead, and the dialog to hold them. A platform's own dialog has none of
// these parts and is left as it is.
void SizeToFont(QFileDialog* dialog)
{
    const QFontMetrics metrics(dialog->font());
    int width = std::max(dialog->width(), metrics.averageCharWidth() * kDialogChars);
    if (QScreen* screen = dialog->screen())
        width = std::min(width, screen->availableGeometry().width() * 9 / 10);
    dialog->resize(width, dialog->height());
    if (auto* files = dialog->findChild<QTreeView*>("treeView")) {
        QHeaderView* header = files->header();
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    auto* places = dialog->findChild<QListView*>("sidebar");
    auto* splitter = dialog->findChild<QSplitter*>("splitter");
    if (places && splitter && splitter->count() == 2) {
        int wanted = places->sizeHintForColumn(0) + 2 * places->frameWidth() + metrics.averageCharWidth() * 2;
        int total = std::max(splitter->width(), dialog->width());
        splitter->setSizes({wanted, std::max(total - wanted, 0)});
    }
}

}  // namespace

QFileDialog* MakeOpenDialog(QWidget* parent, const char* name, const QStringList& filters)
{
    auto* dialog = new QFileDialog(parent);
    dialog->setObjectName(QString::fromLatin1(name));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilters(filters);
    dialog->selectNameFilter(filters.first());
    SizeToFont(dialog);
    return dialog;
}
