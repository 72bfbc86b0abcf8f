/*
 * Lets the user choose what goes into the stream: one video source of six kinds, one audio source
 * of two, and a window from a list. The constructor builds the three tabs first, since the
 * connections and list fills after them use the widgets made there. Those widgets hold the
 * choices: the getters read them directly, and the settings methods copy them to and from the
 * store. A window's handle travels in the title item of its row, where the flash and properties
 * actions pick it up. The Video and Audio boxes decide which tabs show and whether a kind is
 * reported.
 */
#include "streamsframe.h"

#include "devices.h"
#include "opendialog.h"
#include "pagesize.h"
#include "picturefilters.h"
#include "properties.h"
#include "settingsaccess.h"
#include "windowlist.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The platform's filters with the patterns as typed on Linux: blanks between them, "*" for any file.
const QStringList kFlvFilters = {"FLV Files (*.flv)"};
const QStringList kMediaFilters = {"AVI Files (*.avi)", "MPEG Files (*.mpg *.mpeg)", "WMV Files (*.wmv)",
                                   "ASF Files (*.asf)", "All Files (*)"};
const QStringList kAudioFilters = {"MP3 Files (*.mp3)", "WMA Files (*.wma)", "WAV Files (*.wav)"};

// Title of the row that stands for the whole screen. That row carries handle 0, the same value
// SelectedWindow returns for no selection.
constexpr const char* kDesktopTitle = "Desktop Screen";

QRadioButton* MakeRadio(QWidget* parent, const char* name, const char* hint)
{
    auto* radio = new QRadioButton(parent);
    radio->setObjectName(QString::fromLatin1(name));
    radio->setToolTip(QString::fromUtf8(hint));
    return radio;
}

QPushButton* MakeBrowse(QWidget* parent, const char* name)
{
    auto* button = new QPushButton("&Browse", parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

QComboBox* MakeList(QWidget* parent, const char* name)
{
    auto* list = new QComboBox(parent);
    list->setObjectName(QString::fromLatin1(name));
    return list;
}

// An empty source text is handed on as "?".
std::string SourceText(const QString& text) { return text.isEmpty() ? std::string("?") : text.toStdString(); }

// With no item selected the text is empty, which SourceText then turns into "?".
QString SelectedText(const QComboBox* list) { return list->currentIndex() >= 0 ? list->currentText() : QString(); }

// Selections are stored by index, and a list may be shorter on the next run. An index outside it
// clears the selection: 3 in a list of two items becomes -1.
void SelectIndex(QComboBox* list, int32_t index)
{
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

}  // namespace

TStreamFrm::TStreamFrm(QWidget* parent) : QFrame(parent)
{
    setObjectName("StmFrame");
    SizePage(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    PageControl = new QTabWidget(this);
    PageControl->setObjectName("PageControl");
    PageControl->setStyleSheet("QTabBar::tab { min-width: 80px; }");
    layout->addWidget(PageControl);

    BuildStreamsTab();
    BuildVideoTab();
    BuildAudioTab();

    OpenDialog = MakeOpenDialog(this, "OpenDialog", kFlvFilters);
    OpenPictureDialog = MakeOpenDialog(this, "OpenPictureDialog", kPictureFilters);
    OpenMediaDialog = MakeOpenDialog(this, "OpenMediaDialog", kMediaFilters);
    OpenAudioDialog = MakeOpenDialog(this, "OpenAudioDialog", kAudioFilters);
    PropertiesForm = new TPropertiesForm(this);

    connect(Video, &QCheckBox::clicked, this, &TStreamFrm::VideoClick);
    connect(Audio, &QCheckBox::clicked, this, &TStreamFrm::AudioClick);
    connect(UrlButton, &QPushButton::clicked, this, &TStreamFrm::OnBrowse);
    connect(PictButton, &QPushButton::clicked, this, &TStreamFrm::OnPicture);
    connect(MediaButton, &QPushButton::clicked, this, &TStreamFrm::OnMedia);
    connect(AudioButton, &QPushButton::clicked, this, &TStreamFrm::AudioButtonClick);

    // Both boxes start unchecked, and clicked does not fire for a state set by code, so these two
    // calls are needed to hide the Video and Audio tabs at the start.
    VideoClick();
    AudioClick();
    FillDeviceLists();
    LoadCameraList();
}

void TStreamFrm::BuildStreamsTab()
{
    auto* streams = new QWidget(PageControl);
    streams->setObjectName("Streams");
    auto* streamsLayout = new QGridLayout(streams);
    Video = new QCheckBox("Video", streams);
    Video->setObjectName("Video");
    Audio = new QCheckBox("Audio", streams);
    Audio->setObjectName("Audio");
    auto* masterLabel = new QLabel("Master:", streams);
    Master = MakeList(streams, "Master");
    Master->addItems({"(none)", "audio"});
    Master->setCurrentIndex(0);
    streamsLayout->addWidget(Video, 0, 0);
    streamsLayout->addWidget(Audio, 1, 0);
    streamsLayout->addWidget(masterLabel, 2, 0);
    streamsLayout->addWidget(Master, 2, 1);
    streamsLayout->setColumnStretch(2, 1);
    streamsLayout->setRowStretch(3, 1);
    PageControl->addTab(streams, "Streams");
}

void TStreamFrm::BuildVideoTab()
{
    videoTab_ = new QWidget(PageControl);
    videoTab_->setObjectName("VideoTab");
    auto* videoLayout = new QGridLayout(videoTab_);
    // The group lets only one of the six be checked at a time, so GetVideoKind can stop at the
    // first checked one and SetVideoKind need not clear the others.
    auto* videoKinds = new QButtonGroup(this);
    V1 = MakeRadio(videoTab_, "V1", "DirectShow Video Capture Devices");
    V2 = MakeRadio(videoTab_, "V2", "Local or Remote FLV Files");
    V3 = MakeRadio(videoTab_, "V3", "Picture Files");
    V4 = MakeRadio(videoTab_, "V4", "Media Files");
    V5 = MakeRadio(videoTab_, "V5", "Network IP Cameras");
    V6 = MakeRadio(videoTab_, "V6", "Screen Grabber");
    for (QRadioButton* radio : {V1, V2, V3, V4, V5, V6})
        videoKinds->addButton(radio);
    V1->setChecked(true);
    VideoSources = MakeList(videoTab_, "VideoSources");
    Url = MakeEdit(videoTab_, "Url");
    UrlButton = MakeBrowse(videoTab_, "UrlButton");
    Picture = MakeEdit(videoTab_, "Picture");
    PictButton = MakeBrowse(videoTab_, "PictButton");
    Media = MakeEdit(videoTab_, "Media");
    MediaButton = MakeBrowse(videoTab_, "MediaButton");
    Camera = MakeList(videoTab_, "Camera");
    // A camera that is not in the list may be typed. NoInsert keeps typed text out of the items,
    // so their indexes, which SaveSettings stores, still match the entries read from the camera
    // file.
    Camera->setEditable(true);
    Camera->setInsertPolicy(QComboBox::NoInsert);
    WindowsList = new QTableWidget(0, 6, videoTab_);
    WindowsList->setObjectName("WindowsList");
    WindowsList->setHorizontalHeaderLabels({"Window", "Left", "Top", "Width", "Height", "Minimized"});
    // The columns' design widths, each widened where the font in use needs more for its caption.
    const int widths[] = {220, 48, 48, 48, 48, 48};
    for (int column = 0; column < 6; ++column) {
        WindowsList->resizeColumnToContents(column);
        WindowsList->setColumnWidth(column, std::max(widths[column], WindowsList->columnWidth(column)));
    }
    WindowsList->verticalHeader()->hide();
    WindowsList->verticalHeader()->setDefaultSectionSize(20);
    // Whole rows, one at a time: SelectedWindow and OnProperties take the row of the first
    // selected item as the selected window.
    WindowsList->setSelectionBehavior(QAbstractItemView::SelectRows);
    WindowsList->setSelectionMode(QAbstractItemView::SingleSelection);
    WindowsList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    WindowsList->setShowGrid(true);
    WindowsList->setToolTip("Right Click for Properties");
    WindowsList->setContextMenuPolicy(Qt::CustomContextMenu);
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    QAction* refresh = PopupMenu1->addAction("&Refresh", this, &TStreamFrm::OnRefresh);
    refresh->setObjectName("Refresh1");
    QAction* properties = PopupMenu1->addAction("&Properties", this, &TStreamFrm::OnProperties);
    properties->setObjectName("Properties1");
    QAction* flash = PopupMenu1->addAction("&Flash", this, &TStreamFrm::OnFlash);
    flash->setObjectName("Flash1");
    // The signal gives a position in the viewport, so it is mapped from there and not from the
    // table, which also holds the header. The position only places the menu; its actions work on
    // the selected row.
    connect(WindowsList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(WindowsList->viewport()->mapToGlobal(at)); });

    videoLayout->addWidget(V1, 0, 0);
    // A source without a Browse button also spans the column of the buttons.
    videoLayout->addWidget(VideoSources, 0, 1, 1, 2);
    videoLayout->addWidget(V2, 1, 0);
    videoLayout->addWidget(Url, 1, 1);
    videoLayout->addWidget(UrlButton, 1, 2);
    videoLayout->addWidget(V3, 2, 0);
    videoLayout->addWidget(Picture, 2, 1);
    videoLayout->addWidget(PictButton, 2, 2);
    videoLayout->addWidget(V4, 3, 0);
    videoLayout->addWidget(Media, 3, 1);
    videoLayout->addWidget(MediaButton, 3, 2);
    videoLayout->addWidget(V5, 4, 0);
    videoLayout->addWidget(Camera, 4, 1, 1, 2);
    videoLayout->addWidget(V6, 5, 0, Qt::AlignTop);
    videoLayout->addWidget(WindowsList, 5, 1, 1, 2);
    videoLayout->setColumnStretch(1, 1);
    videoLayout->setRowStretch(5, 1);
    PageControl->addTab(videoTab_, "Video");
}

void TStreamFrm::BuildAudioTab()
{
    audioTab_ = new QWidget(PageControl);
    audioTab_->setObjectName("AudioTab");
    auto* audioLayout = new QGridLayout(audioTab_);
    auto* audioKinds = new QButtonGroup(this);
    A1 = MakeRadio(audioTab_, "A1", "DirectShow Audio Capture Devices");
    A2 = MakeRadio(audioTab_, "A2", "Audio Files");
    audioKinds->addButton(A1);
    audioKinds->addButton(A2);
    A1->setChecked(true);
    AudioSources = MakeList(audioTab_, "AudioSources");
    AudioMedia = MakeEdit(audioTab_, "AudioMedia");
    AudioButton = MakeBrowse(audioTab_, "AudioButton");
    audioLayout->addWidget(A1, 0, 0);
    audioLayout->addWidget(AudioSources, 0, 1, 1, 2);
    audioLayout->addWidget(A2, 1, 0);
    audioLayout->addWidget(AudioMedia, 1, 1);
    audioLayout->addWidget(AudioButton, 1, 2);
    audioLayout->setColumnStretch(1, 1);
    audioLayout->setRowStretch(2, 1);
    PageControl->addTab(audioTab_, "Audio");
}

TStreamFrm::~TStreamFrm() = default;

bool TStreamFrm::HasVideo() const { return Video->isChecked(); }

bool TStreamFrm::HasAudio() const { return Audio->isChecked(); }

int TStreamFrm::GetMasterStream() const { return Master->currentIndex(); }

int TStreamFrm::GetVideoKind() const
{
    if (!Video->isChecked())
        return 0;
    // The place in the array plus one is the kind, so V3 at place 2 gives 3. SetVideoKind uses the
    // same order, and the stored "VideoIndex" depends on it, so the two arrays must stay alike.
    const QRadioButton* radios[] = {V1, V2, V3, V4, V5, V6};
    for (int kind = 1; kind <= 6; ++kind) {
        if (radios[kind - 1]->isChecked())
            return kind;
    }
    return 0;
}

int TStreamFrm::GetAudioKind() const
{
    if (!Audio->isChecked())
        return 0;
    if (A1->isChecked())
        return 1;
    if (A2->isChecked())
        return 2;
    return 0;
}

// A kind outside 1..6 changes nothing. That matters for 0, which SaveSettings stores while Video
// is off: loading it leaves the radio that is already checked.
void TStreamFrm::SetVideoKind(int kind)
{
    QRadioButton* radios[] = {V1, V2, V3, V4, V5, V6};
    if (kind >= 1 && kind <= 6)
        radios[kind - 1]->setChecked(true);
}

// As with the video kinds, 0 or an unknown kind leaves the checked radio alone.
void TStreamFrm::SetAudioKind(int kind)
{
    if (kind == 1)
        A1->setChecked(true);
    else if (kind == 2)
        A2->setChecked(true);
}

std::string TStreamFrm::GetVideoDevice() const { return SourceText(SelectedText(VideoSources)); }
std::string TStreamFrm::GetUrl() const { return SourceText(Url->text()); }
std::string TStreamFrm::GetPicture() const { return SourceText(Picture->text()); }
std::string TStreamFrm::GetMedia() const { return SourceText(Media->text()); }
// Reads the edit text and not the selected item, because the user may have typed a camera that is
// not in the list.
std::string TStreamFrm::GetCamera() const { return SourceText(Camera->currentText()); }
std::string TStreamFrm::GetAudioDevice() const { return SourceText(SelectedText(AudioSources)); }
std::string TStreamFrm::GetAudioMedia() const { return SourceText(AudioMedia->text()); }

// The handle is read from the title item in column 0, whichever cell of the row comes first in the
// selection.
WindowHandle TStreamFrm::SelectedWindow() const
{
    QList<QTableWidgetItem*> selected = WindowsList->selectedItems();
    if (selected.isEmpty())
        return 0;
    int row = selected.first()->row();
    QTableWidgetItem* item = WindowsList->item(row, 0);
    return item ? WindowHandle(item->data(Qt::UserRole).toULongLong()) : 0;
}

// Hiding the tab keeps its page and everything entered there, so switching Video off and on again
// loses nothing. The tab is looked up by its widget, so the order of the tabs may change.
void TStreamFrm::VideoClick() { PageControl->setTabVisible(PageControl->indexOf(videoTab_), Video->isChecked()); }

void TStreamFrm::AudioClick() { PageControl->setTabVisible(PageControl->indexOf(audioTab_), Audio->isChecked()); }

// Shared by the four Browse buttons; each passes its own dialog and the edit that belongs to it. A
// cancelled dialog leaves the edit as it was.
void TStreamFrm::Browse(QFileDialog* dialog, QLineEdit* into)
{
    if (dialog->exec() != QDialog::Accepted)
        return;
    QStringList files = dialog->selectedFiles();
    // Only the first file is used, and its path is made absolute, so it does not depend on the
    // current directory later.
    if (!files.isEmpty())
        into->setText(QFileInfo(files.first()).absoluteFilePath());
}

void TStreamFrm::OnBrowse() { Browse(OpenDialog, Url); }
void TStreamFrm::OnPicture() { Browse(OpenPictureDialog, Picture); }
void TStreamFrm::OnMedia() { Browse(OpenMediaDialog, Media); }
void TStreamFrm::AudioButtonClick() { Browse(OpenAudioDialog, AudioMedia); }

// Fills both device lists anew. Clearing them drops the earlier selections, so the first device is
// selected again, or none when a list stays empty.
void TStreamFrm::FillDeviceLists()
{
    VideoSources->clear();
    AudioSources->clear();
    {
        CDevice device;
        device.ListDevices(VideoSources, CDevice::kVideoInput);
        device.ListDevices(AudioSources, CDevice::kAudioInput);
    }
    VideoSources->setCurrentIndex(VideoSources->count() > 0 ? 0 : -1);
    AudioSources->setCurrentIndex(AudioSources->count() > 0 ? 0 : -1);
}

// Adds one entry per line of the camera file to those already in the list; the constructor runs it
// once. A file that cannot be opened adds nothing, and an empty list ends with no selection.
void TStreamFrm::LoadCameraList()
{
    QFile file(QString::fromLatin1(kCameraFile));
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            QByteArray line = file.readLine();
            // readLine() keeps the line end, and the file is opened without text translation, so
            // both forms are cut here: "cam\n" and "cam\r\n" each give "cam". A '\r' without a
            // '\n' after it stays in the text.
            if (line.endsWith('\n')) {
                line.chop(1);
                if (line.endsWith('\r'))
                    line.chop(1);
            }
            // A long line gives one entry per piece; a line that fills its pieces exactly gives no
            // empty entry after them.
            QString text = QString::fromUtf8(line);
            // A blank line becomes an empty entry. It needs its own branch, because the loop below
            // runs zero times for an empty text. GetCamera hands such an entry out as "?".
            if (text.isEmpty()) {
                Camera->addItem(QString());
                continue;
            }
            // With pieces of 8191 characters, a line of 20000 gives entries of 8191, 8191 and
            // 3618.
            for (qsizetype at = 0; at < text.size();) {
                qsizetype count = std::min<qsizetype>(kCameraPieceChars, text.size() - at);
                // When the cut would split a surrogate pair, the piece gives up its last unit
                // (8190 instead of 8191) and the whole pair opens the next piece. The piece limit
                // is well above 1, so count stays positive and the loop moves on.
                if (at + count < text.size() && text.at(at + count - 1).isHighSurrogate())
                    --count;  // never half a character
                Camera->addItem(text.mid(at, count));
                at += count;
            }
        }
    }
    Camera->setCurrentIndex(Camera->count() > 0 ? 0 : -1);
    Camera->setMaxVisibleItems(16);
}

// The constructor does not fill the window list. The resize event Qt sends when the page is first
// shown does, and each later resize reads the windows again.
void TStreamFrm::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    OnRefresh();
}

// Rebuilds the list from nothing: the old items are deleted, so no pointer to one may be kept
// across this call, and the selection goes back to the desktop row.
void TStreamFrm::OnRefresh()
{
    WindowsList->setRowCount(0);
    auto addRow = [this](const QString& title, WindowHandle window, const std::optional<WindowInfo>& info) {
        int row = WindowsList->rowCount();
        WindowsList->insertRow(row);
        auto* titleItem = new QTableWidgetItem(title);
        // The handle is stored with the title item, not looked up by row number, so sorting the
        // windows cannot pair a title with another window's handle.
        titleItem->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(window));
        WindowsList->setItem(row, 0, titleItem);
        // A window without readable details is still listed and can be selected, but its other
        // five cells stay empty.
        if (!info)
            return;
        const QString cells[] = {QString::number(info->rect.left), QString::number(info->rect.top),
                                 QString::number(info->rect.width), QString::number(info->rect.height),
                                 info->minimized ? QStringLiteral("Yes") : QStringLiteral("No")};
        for (int column = 1; column <= 5; ++column) {
            auto* cell = new QTableWidgetItem(cells[column - 1]);
            cell->setTextAlignment(Qt::AlignCenter);
            WindowsList->setItem(row, column, cell);
        }
    };

    WindowRect screen = winlist::ScreenSize();
    // A width of 0 means no screen size was obtained, so Qt's primary screen is asked, if there is
    // one. Qt reports its size in scaled units; the pixel ratio turns that into pixels: 1280 x 720
    // at 1.5 gives 1920 x 1080.
    if (screen.width == 0 && QGuiApplication::primaryScreen()) {
        QSize size = QGuiApplication::primaryScreen()->size() * QGuiApplication::primaryScreen()->devicePixelRatio();
        screen = {0, 0, size.width(), size.height()};
    }
    WindowInfo desktop;
    desktop.rect = screen;
    // The whole screen stays the first row; the windows follow in the order of their titles.
    addRow(QString::fromLatin1(kDesktopTitle), 0, desktop);
    std::vector<ListedWindow> windows = winlist::ListWindows();
    // The stable sort leaves windows with equal titles in the order ListWindows gave them.
    std::stable_sort(windows.begin(), windows.end(), [](const ListedWindow& a, const ListedWindow& b) {
        return QString::localeAwareCompare(a.title, b.title) < 0;
    });
    for (const ListedWindow& window : windows)
        addRow(window.title, window.window, window.info);
    // The desktop row is always there, so row 0 exists even when no window was listed.
    WindowsList->selectRow(0);
}

// The desktop row and an empty selection both give 0 and flash nothing.
void TStreamFrm::OnFlash()
{
    WindowHandle window = SelectedWindow();
    if (window)
        winlist::FlashWindow(window);
}

// Opens the dialog for the selected window and then reads the list again, since the dialog may
// have moved the window. For the desktop row only the refresh happens.
void TStreamFrm::OnProperties()
{
    QList<QTableWidgetItem*> selected = WindowsList->selectedItems();
    if (selected.isEmpty())
        return;
    int row = selected.first()->row();
    QTableWidgetItem* item = WindowsList->item(row, 0);
    WindowHandle window = item ? WindowHandle(item->data(Qt::UserRole).toULongLong()) : 0;
    if (window) {
        // The title and handle are taken from the item before exec(). While the dialog is open a
        // resize of the page can rebuild the list and delete the item, so it must not be used
        // afterwards.
        PropertiesForm->setWindowTitle(item->text());
        PropertiesForm->targetWindow = window;
        PropertiesForm->exec();
    }
    OnRefresh();
}

// Device lists, Camera and Master are stored by index and the edits as text. After a failed write
// the remaining keys keep their earlier values.
void TStreamFrm::SaveSettings()
{
    CSettingsAccess store;
    // Each write runs only when the one before it went through.
    (void)(store.WriteInt("VideoSource", VideoSources->currentIndex()) &&
        store.WriteInt("AudioSource", AudioSources->currentIndex()) && store.WriteText("FileSource", Url->text()) &&
        store.WriteText("PictureSource", Picture->text()) && store.WriteText("MediaSource", Media->text()) &&
        store.WriteInt("IPCamera", Camera->currentIndex()) && store.WriteInt("MasterStream", Master->currentIndex()) &&
        store.WriteBool("HaveVideo", Video->isChecked()) && store.WriteBool("HaveAudio", Audio->isChecked()) &&
        store.WriteInt("VideoIndex", GetVideoKind()) && store.WriteInt("AudioIndex", GetAudioKind()));
}

void TStreamFrm::LoadSettings()
{
    // The reads sit in a lambda called on the spot, so that a return on a failed read ends only
    // the loading and not the method. Controls that come after the failed read keep their present
    // state.
    [this] {
        CSettingsAccess store;
        int32_t value = 0;
        bool on = false;
        if (!store.ReadInt("VideoSource", value))
            return;
        SelectIndex(VideoSources, value);
        if (!store.ReadInt("AudioSource", value))
            return;
        SelectIndex(AudioSources, value);
        // Unlike the numbers around them, the three texts are set without a check, so they cannot
        // end the load.
        Url->setText(store.ReadText("FileSource"));
        Picture->setText(store.ReadText("PictureSource"));
        Media->setText(store.ReadText("MediaSource"));
        if (!store.ReadInt("IPCamera", value))
            return;
        SelectIndex(Camera, value);
        if (!store.ReadInt("MasterStream", value))
            return;
        SelectIndex(Master, value);
        if (!store.ReadBool("HaveVideo", on))
            return;
        // setChecked() does not raise clicked, so the tabs do not follow yet; the calls after the
        // lambda see to that.
        Video->setChecked(on);
        if (!store.ReadBool("HaveAudio", on))
            return;
        Audio->setChecked(on);
        if (!store.ReadInt("VideoIndex", value))
            return;
        SetVideoKind(value);
        if (!store.ReadInt("AudioIndex", value))
            return;
        SetAudioKind(value);
    }();
    // Whether the load ended early or not, the tabs follow the two boxes.
    VideoClick();
    AudioClick();
}
