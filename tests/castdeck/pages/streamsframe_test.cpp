// The sources page: kinds, source texts, tabs, browse dialogs, settings, and the device and camera
// lists.
#include "devices.h"
#include "logoframe.h"
#include "pagetest.h"
#include "soundserver.h"
#include "streamsframe.h"

#include <gst/gst.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QHeaderView>
#include <QListView>
#include <QScrollBar>
#include <QSettings>
#include <QTableWidget>
#include <QTreeView>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using pagetest::PageTest;
using pagetest::SetStored;
using pagetest::Stored;

namespace {

// Runs each test inside a temporary folder of its own, so the camera list depends only on what the
// test wrote there. WriteCameras has to come before the page is constructed, because the tests
// read the list without any further call that would fill it.
class StreamsPage : public PageTest {
protected:
    // Each page reads the camera file of the current folder: an empty folder unless a test writes one.
    void SetUp() override
    {
        // This override replaces the base version, so the store is cleared only because it is
        // called here.
        PageTest::SetUp();
        ASSERT_TRUE(folder_.isValid());
        inFolder_ = std::make_unique<pagetest::InFolder>(folder_.path());
    }
    void TearDown() override { inFolder_.reset(); }

    void WriteCameras(const QByteArray& bytes)
    {
        // WriteOnly truncates, so a second call replaces the earlier lines. The file is closed
        // when this function returns, which puts the bytes on disk before a page reads them. A
        // failed ASSERT leaves only this helper, not the calling test.
        QFile file(folder_.filePath("cameras.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QStringList CameraItems(const TStreamFrm& page)
    {
        QStringList items;
        for (int i = 0; i < page.Camera->count(); ++i)
            items << page.Camera->itemText(i);
        return items;
    }

    // Gives false for a hidden tab and also for a caption that does not exist, so a false result
    // says little unless the same caption is seen as shown elsewhere. It asks for the tab's own
    // visible flag, which works although the page is never shown.
    bool TabShown(const TStreamFrm& page, const char* text)
    {
        for (int i = 0; i < page.PageControl->count(); ++i) {
            if (page.PageControl->tabText(i) == text)
                return page.PageControl->isTabVisible(i);
        }
        return false;
    }

    QTemporaryDir folder_;
    // Declared after folder_, so even without TearDown it is destroyed first and the current
    // directory is moved back before the folder is deleted.
    std::unique_ptr<pagetest::InFolder> inFolder_;
};

TEST_F(StreamsPage, FirstRunShowsOnlyTheStreamsTab)
{
    TStreamFrm page;
    page.LoadSettings();
    EXPECT_EQ(page.objectName(), "StmFrame");
    EXPECT_FALSE(page.HasVideo());
    EXPECT_FALSE(page.HasAudio());
    EXPECT_TRUE(page.V1->isChecked());
    EXPECT_TRUE(page.A1->isChecked());
    EXPECT_EQ(page.GetMasterStream(), 0);
    EXPECT_EQ(page.Master->currentText(), "(none)");
    EXPECT_TRUE(TabShown(page, "Streams"));
    EXPECT_FALSE(TabShown(page, "Video"));
    EXPECT_FALSE(TabShown(page, "Audio"));
}

TEST_F(StreamsPage, KindsFollowTheBoxesAndRadios)
{
    TStreamFrm page;
    QRadioButton* videoRadios[] = {page.V1, page.V2, page.V3, page.V4, page.V5, page.V6};
    // Each radio is tried with the box off and then on: off gives kind 0 whichever radio is
    // checked, on gives the radio's number, so V4 reads as 0 and then 4.
    for (int kind = 1; kind <= 6; ++kind) {
        videoRadios[kind - 1]->setChecked(true);
        page.Video->setChecked(false);
        EXPECT_EQ(page.GetVideoKind(), 0) << kind;
        page.Video->setChecked(true);
        EXPECT_EQ(page.GetVideoKind(), kind);
    }
    QRadioButton* audioRadios[] = {page.A1, page.A2};
    for (int kind = 1; kind <= 2; ++kind) {
        audioRadios[kind - 1]->setChecked(true);
        page.Audio->setChecked(false);
        EXPECT_EQ(page.GetAudioKind(), 0) << kind;
        page.Audio->setChecked(true);
        EXPECT_EQ(page.GetAudioKind(), kind);
    }
    // Values outside the kinds change nothing.
    page.SetVideoKind(3);
    // Both boxes are still checked from the loops above, so the getters return these kinds rather
    // than 0 and a wrong change would be seen.
    page.SetAudioKind(1);
    for (int wrong : {0, -1, 7, 100}) {
        page.SetVideoKind(wrong);
        // 7 is the first value past the six video kinds, but audio has only two, so its own first
        // value past the end, 3, is used in that round.
        page.SetAudioKind(wrong == 7 ? 3 : wrong);
        EXPECT_EQ(page.GetVideoKind(), 3) << wrong;
        EXPECT_EQ(page.GetAudioKind(), 1) << wrong;
    }
}

TEST_F(StreamsPage, ClickingTheBoxesShowsAndHidesTheirTabs)
{
    TStreamFrm page;
    // A mouse click sends the button's clicked signal as a user would; setChecked does not, so it
    // would not cover the same path.
    QTest::mouseClick(page.Video, Qt::LeftButton);
    EXPECT_TRUE(TabShown(page, "Video"));
    QTest::mouseClick(page.Audio, Qt::LeftButton);
    EXPECT_TRUE(TabShown(page, "Audio"));
    QTest::mouseClick(page.Video, Qt::LeftButton);
    EXPECT_FALSE(TabShown(page, "Video"));
    EXPECT_TRUE(TabShown(page, "Audio"));
}

TEST_F(StreamsPage, SourceTextsAreHandedOnWholeOrAsQuestionMark)
{
    TStreamFrm page;
    EXPECT_EQ(page.GetUrl(), "?");
    EXPECT_EQ(page.GetPicture(), "?");
    EXPECT_EQ(page.GetMedia(), "?");
    EXPECT_EQ(page.GetAudioMedia(), "?");
    EXPECT_EQ(page.GetCamera(), "?");
    // What devices exist depends on the machine, so the question mark is expected only where the
    // list is empty.
    if (page.VideoSources->count() == 0) {
        EXPECT_EQ(page.GetVideoDevice(), "?");
    }
    if (page.AudioSources->count() == 0) {
        EXPECT_EQ(page.GetAudioDevice(), "?");
    }

    const QString longText = QString(300, QChar('x'));
    page.Url->setText(longText);
    EXPECT_EQ(page.GetUrl().size(), 300u);
    // The two escaped bytes are one letter in UTF-8. The text passes through a QString and must
    // come back as the same bytes.
    page.Picture->setText(QString::fromUtf8("/tmp/bild \xc3\xa4.png"));
    EXPECT_EQ(page.GetPicture(), "/tmp/bild \xc3\xa4.png");
    page.Media->setText("/m.avi");
    EXPECT_EQ(page.GetMedia(), "/m.avi");
    page.AudioMedia->setText("/a.mp3");
    EXPECT_EQ(page.GetAudioMedia(), "/a.mp3");
    page.Camera->setEditText("http://127.0.0.1:9/cam.mjpg");
    EXPECT_EQ(page.GetCamera(), "http://127.0.0.1:9/cam.mjpg");
}

TEST_F(StreamsPage, SettingsRoundTrip)
{
    // Written once for both pages: the camera is stored as a position, which gives "cam2" again
    // only with the same lines in the file.
    WriteCameras("cam0\ncam1\ncam2\n");
    {
        TStreamFrm page;
        page.Url->setText("/v/a.flv");
        page.Picture->setText("/v/p.png");
        page.Media->setText("/v/m.avi");
        page.Camera->setCurrentIndex(2);
        page.Master->setCurrentIndex(1);
        page.Video->setChecked(true);
        page.Audio->setChecked(true);
        page.V4->setChecked(true);
        page.A2->setChecked(true);
        page.SaveSettings();
    }
    EXPECT_EQ(Stored("IPCamera").toInt(), 2);
    EXPECT_EQ(Stored("VideoIndex").toInt(), 4);
    EXPECT_EQ(Stored("AudioIndex").toInt(), 2);
    // A new page has none of the values set above, so whatever it shows after loading came from
    // the store.
    TStreamFrm page;
    page.LoadSettings();
    EXPECT_EQ(page.GetUrl(), "/v/a.flv");
    EXPECT_EQ(page.GetPicture(), "/v/p.png");
    EXPECT_EQ(page.GetMedia(), "/v/m.avi");
    EXPECT_EQ(page.GetCamera(), "cam2");
    EXPECT_EQ(page.GetMasterStream(), 1);
    EXPECT_EQ(page.GetVideoKind(), 4);
    EXPECT_EQ(page.GetAudioKind(), 2);
    EXPECT_TRUE(TabShown(page, "Video"));
    EXPECT_TRUE(TabShown(page, "Audio"));
}

TEST_F(StreamsPage, KindsOnHiddenTabsAreNotRestored)
{
    {
        TStreamFrm page;
        page.V5->setChecked(true);
        page.A2->setChecked(true);
        page.SaveSettings();  // both boxes off
    }
    // With its box off a kind counts as 0, and that is what gets saved. The choice of V5 and A2 is
    // therefore lost, and the next page stays on its first radios.
    EXPECT_EQ(Stored("VideoIndex").toInt(), 0);
    EXPECT_EQ(Stored("AudioIndex").toInt(), 0);
    TStreamFrm page;
    page.LoadSettings();
    EXPECT_TRUE(page.V1->isChecked());
    EXPECT_TRUE(page.A1->isChecked());
    EXPECT_FALSE(TabShown(page, "Video"));
}

TEST_F(StreamsPage, TypedCameraTextIsHandedOnButNotStored)
{
    WriteCameras("cam0\ncam1\n");
    {
        TStreamFrm page;
        page.Camera->setCurrentIndex(1);
        page.Camera->setEditText("typed by hand");
        EXPECT_EQ(page.GetCamera(), "typed by hand");
        page.SaveSettings();
    }
    // The check works for a missing value as well, since that reads as an empty string.
    EXPECT_FALSE(Stored("IPCamera").toString().contains("typed"));
    TStreamFrm page;
    page.LoadSettings();
    // Rules out only the typed text; it leaves open which entry of the camera file is selected
    // after loading.
    EXPECT_NE(page.GetCamera(), "typed by hand");
}

TEST_F(StreamsPage, LoadStopsAtTheFirstMissingNumberAndStillSetsTheTabs)
{
    struct Case {
        const char* what;
        pagetest::Values stored;
        int master;
        bool video;
        const char* url;
    };
    // The cases show the reading order. Without AudioSource the later FileSource is ignored. A
    // MasterStream of 5 is a number, so it only leaves the list without a selection (-1) and
    // HaveVideo is still read. "yes" is no number and ends the load, so the HaveAudio of 1 behind
    // it has no effect. A missing text such as FileSource in the last case does not end it, as the
    // master stream 1 is still taken.
    const Case cases[] = {
        {"nothing stored", {}, 0, false, "?"},
        {"texts after a missing AudioSource are not read", {{"VideoSource", 0}, {"FileSource", "/x.flv"}}, 0, false,
         "?"},
        {"master beyond the list", {{"VideoSource", 0}, {"AudioSource", 0}, {"FileSource", "/x.flv"},
                                    {"IPCamera", 0}, {"MasterStream", 5}, {"HaveVideo", 1}},
         -1, true, "/x.flv"},
        {"HaveVideo not a number", {{"VideoSource", 0}, {"AudioSource", 0}, {"IPCamera", 0}, {"MasterStream", 1},
                                    {"HaveVideo", "yes"}, {"HaveAudio", 1}},
         1, false, "?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the keys of the previous case, which would otherwise fill the gaps the next case
        // depends on.
        pagetest::ClearStored();
        SetStored(c.stored);
        TStreamFrm page;
        page.LoadSettings();
        EXPECT_EQ(page.GetMasterStream(), c.master);
        EXPECT_EQ(page.HasVideo(), c.video);
        EXPECT_EQ(TabShown(page, "Video"), c.video);
        EXPECT_FALSE(page.HasAudio());
        EXPECT_EQ(page.GetUrl(), c.url);
    }
}

TEST_F(StreamsPage, StoredDeviceIndexBeyondTheListHandsOnQuestionMark)
{
    SetStored({{"VideoSource", 2}, {"AudioSource", 2}, {"IPCamera", 0}, {"MasterStream", 0}, {"HaveVideo", 1},
               {"HaveAudio", 1}, {"VideoIndex", 1}, {"AudioIndex", 1}});
    TStreamFrm page;
    page.LoadSettings();
    // Position 2 is the third entry, so it lies beyond the list only with at most two video
    // devices.
    if (page.VideoSources->count() > 2)
        GTEST_SKIP() << "this machine has more than two video devices";
    EXPECT_EQ(page.VideoSources->currentIndex(), -1);
    EXPECT_EQ(page.GetVideoKind(), 1);
    EXPECT_EQ(page.GetVideoDevice(), "?");
    // The audio list may be longer than the video list on the same machine. The expected text is
    // therefore worked out from the list: its third entry if there is one, otherwise the question
    // mark.
    EXPECT_EQ(page.GetAudioDevice(), page.AudioSources->count() > 2 ? page.AudioSources->itemText(2).toStdString()
                                                                     : std::string("?"));
}

TEST_F(StreamsPage, DeviceListsTakeTheDeviceNamesInTheirOrder)
{
    TStreamFrm page;
    for (int category : {int(CDevice::kVideoInput), int(CDevice::kAudioInput)}) {
        std::vector<std::string> names = CDevice::DeviceNames(category);
        QComboBox* list = category == CDevice::kVideoInput ? page.VideoSources : page.AudioSources;
        ASSERT_EQ(list->count(), int(names.size()));
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(list->itemText(int(i)).toStdString(), names[i]);
        // A filled list starts on its first entry; an empty one has no current entry, which
        // QComboBox reports as -1.
        EXPECT_EQ(list->currentIndex(), names.empty() ? -1 : 0);
    }
    // Filling again starts from empty lists.
    page.FillDeviceLists();
    // If the old entries were kept, two devices would show up as four here.
    EXPECT_EQ(page.VideoSources->count(), int(CDevice::DeviceNames(CDevice::kVideoInput).size()));
}

// A settings file of the version that listed through GStreamer's device monitor: the audio device
// stored as its place in the monitor's list picks the same device, item for item, here too. The
// sound server's devices are made in an order its own listing reverses.
TEST_F(StreamsPage, StoredAudioDeviceOfThePreviousVersionPicksTheSameDevice)
{
    if (soundserver::Program().empty())
        GTEST_SKIP() << "PulseAudio (the pulseaudio program) is not installed";
    soundserver::Address address;
    // Has to stay alive until the end of the test, since the monitor listing and every page
    // created in the loop ask this server for their devices.
    soundserver::Server server(address, {soundserver::NullSink("First_Out"), soundserver::NullSink("Second_Out"),
                                         soundserver::NullSource("Mic_In")});
    ASSERT_TRUE(server.Answers()) << "the private PulseAudio server did not start";
    // GStreamer must be initialised before a device monitor is created.
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    std::vector<std::string> monitor;
    GstDeviceMonitor* devices = gst_device_monitor_new();
    gst_device_monitor_add_filter(devices, "Audio/Source", nullptr);
    GList* listed = gst_device_monitor_get_devices(devices);
    for (GList* item = listed; item; item = item->next) {
        // The name is a copy owned by the caller, hence g_free; the list holds a reference on each
        // device, which g_list_free_full drops together with the list.
        gchar* name = gst_device_get_display_name(GST_DEVICE(item->data));
        monitor.emplace_back(name ? name : "");
        g_free(name);
    }
    g_list_free_full(listed, gst_object_unref);
    gst_object_unref(devices);
    // Mic_In and the monitor source that PulseAudio adds to each of the two sinks make three. With
    // fewer entries a wrong order could go unnoticed.
    ASSERT_GE(monitor.size(), 3u) << "the device monitor does not see the private server's devices";

    // Asking QSettings for the path puts the hand-written file exactly where the page will look
    // for it.
    const QString file = QSettings(QSettings::NativeFormat, QSettings::UserScope, "Norvane", "Castdeck").fileName();
    // QFile creates no missing folders, so the path is made before the file is opened.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    for (size_t stored = 0; stored < monitor.size(); ++stored) {
        SCOPED_TRACE(monitor[stored]);
        {
            // The enclosing block closes the file, so its text is complete on disk before the page
            // loads it.
            QFile settings(file);
            ASSERT_TRUE(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
            settings.write("[General]\nVideoSource=0\nAudioSource=" + QByteArray::number(qulonglong(stored)) +
                           "\nFileSource=\nPictureSource=\nMediaSource=\nIPCamera=-1\nMasterStream=0\n"
                           "HaveVideo=0\nHaveAudio=1\nVideoIndex=0\nAudioIndex=1\n");
        }
        TStreamFrm page;
        page.LoadSettings();
        // Position and name are both checked: the position alone would also match if this page
        // listed the same devices in another order.
        EXPECT_EQ(page.AudioSources->currentIndex(), int(stored));
        EXPECT_EQ(page.GetAudioKind(), 1);
        EXPECT_EQ(page.GetAudioDevice(), monitor[stored]);
    }
}

TEST_F(StreamsPage, CameraFileLines)
{
    const QByteArray long10000(10000, 'c');
    // Long lines are cut into pieces of at most kCameraPieceChars. The expected entries spell out
    // 8191, so a changed constant fails here: 10000 characters give 8191 + 1809, and a line of
    // exactly two pieces must not leave an empty third entry.
    const QByteArray exact(2 * TStreamFrm::kCameraPieceChars, 'e');
    struct Case {
        const char* what;
        QByteArray file;
        QStringList entries;
    };
    // An empty line between others is kept as an empty entry, yet the line end after the last line
    // adds none: "a", an empty line and "b" give three entries, while the two CR LF lines give two
    // and lose their CR.
    const Case cases[] = {
        {"a letter, an empty line, a last letter without a line end", "a\n\nb", {"a", "", "b"}},
        {"CR LF line ends", "rtsp://one\r\nrtsp://two\r\n", {"rtsp://one", "rtsp://two"}},
        {"a 10000-character line", long10000 + "\nnext\n",
         {QString(8191, 'c'), QString(1809, 'c'), "next"}},
        {"a line that fills two pieces exactly", exact + "\n", {QString(8191, 'e'), QString(8191, 'e')}},
        {"an empty file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteCameras(c.file);
        TStreamFrm page;
        EXPECT_EQ(CameraItems(page), c.entries);
        EXPECT_EQ(page.Camera->currentIndex(), c.entries.isEmpty() ? -1 : 0);
        EXPECT_EQ(page.Camera->maxVisibleItems(), 16);
    }
}

TEST_F(StreamsPage, CameraFileIsReadFromTheCurrentFolderOnly)
{
    WriteCameras("here\n");
    QTemporaryDir elsewhere;
    {
        // Ends with the block, which moves back to the test's folder, so the second page finds the
        // file again. The elsewhere folder outlives it and is deleted only after it is no longer
        // current.
        pagetest::InFolder moved(elsewhere.path());
        TStreamFrm page;
        EXPECT_EQ(page.Camera->count(), 0);
        EXPECT_EQ(page.GetCamera(), "?");
    }
    TStreamFrm page;
    EXPECT_EQ(CameraItems(page), QStringList{"here"});
}

// Answers the next modal file dialog with a file, or cancels it.
void AnswerDialog(QFileDialog* dialog, const QString& file)
{
    // Must be called before the click that opens the dialog: the click returns only once the modal
    // dialog is closed, and this timer fires inside the dialog's own event loop. The file name is
    // captured by value because the lambda runs after this function has returned.
    QTimer::singleShot(0, dialog, [dialog, file] {
        if (file.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->selectFile(file);
        // QFileDialog makes accept protected while QDialog has it public. The call is virtual, so
        // the file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
    });
}

TEST_F(StreamsPage, BrowseButtonsPutTheChosenPathIntoTheirBoxes)
{
    TStreamFrm page;
    struct Case {
        QFileDialog* dialog;
        QPushButton* button;
        QLineEdit* box;
        const char* file;
        QString firstFilter;
    };
    const Case cases[] = {
        {page.OpenDialog, page.UrlButton, page.Url, "clip.flv", "FLV Files (*.flv)"},
        {page.OpenPictureDialog, page.PictButton, page.Picture, "still.png",
         "All (*.jpg *.jpeg *.bmp *.ico *.emf *.wmf *.png *.tif *.tiff *.gif)"},
        {page.OpenMediaDialog, page.MediaButton, page.Media, "movie.avi", "AVI Files (*.avi)"},
        {page.OpenAudioDialog, page.AudioButton, page.AudioMedia, "song.mp3", "MP3 Files (*.mp3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(c.dialog->nameFilters().first(), c.firstFilter);
        EXPECT_EQ(c.dialog->selectedNameFilter(), c.firstFilter);
        QString path = folder_.filePath(c.file);
        // An open-file dialog takes only files that exist, so an empty one is created first; the
        // temporary QFile closes it at once.
        QFile(path).open(QIODevice::WriteOnly);
        c.dialog->setDirectory(folder_.path());
        AnswerDialog(c.dialog, path);
        c.button->click();
        EXPECT_EQ(c.box->text(), path);
        // Cancelling changes nothing.
        AnswerDialog(c.dialog, QString());
        // The box still holds the path from the first round, so a cancel that emptied it would be
        // noticed.
        c.button->click();
        EXPECT_EQ(c.box->text(), path);
    }
    EXPECT_TRUE(page.OpenMediaDialog->nameFilters().contains("All Files (*)"));
}

// Captions are sized to the font in use: the window list's headers ("Minimized" among them) and what
// the open-file dialogs show of a file and of the places beside it.
TEST_F(StreamsPage, CaptionsFitTheFontInUse)
{
    TStreamFrm page;
    QHeaderView* header = page.WindowsList->horizontalHeader();
    // The size hint is what the header needs for its caption in the current font and style, so a
    // narrower column would cut the caption off.
    for (int column = 0; column < header->count(); ++column)
        EXPECT_GE(page.WindowsList->columnWidth(column), header->sectionSizeHint(column))
            << page.WindowsList->horizontalHeaderItem(column)->text().toStdString();

    QFile file(folder_.filePath("a picture with a rather long name.png"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1000, 'x'));
    file.close();
    TLogoFrm logo;
    for (QFileDialog* dialog : {page.OpenDialog, page.OpenPictureDialog, page.OpenMediaDialog, page.OpenAudioDialog,
                                logo.OpenPictureDialog}) {
        SCOPED_TRACE(dialog->objectName().toStdString());
        // Several of the dialogs start with a filter such as *.flv that would hide the .png file,
        // and the wait below would then never see its one row.
        dialog->setNameFilter("All (*)");
        dialog->setDirectory(folder_.path());
        // Shown without exec, so the test keeps control while the dialog is laid out.
        dialog->show();
        // These are object names inside Qt's own file dialog; a native one has no such children,
        // which the ASSERT below would report.
        auto* files = dialog->findChild<QTreeView*>("treeView");
        auto* places = dialog->findChild<QListView*>("sidebar");
        ASSERT_TRUE(files && places);
        QAbstractItemModel* model = files->model();
        auto cell = [&](int column) { return model->data(model->index(0, column, files->rootIndex())).toString(); };
        // Qt's file system model reads the folder in the background, so rows and their details
        // arrive later. The folder holds just this file, hence one row, and a filled column 3, the
        // date, shows that the details are in.
        ASSERT_TRUE(pagetest::WaitFor([&] { return model->rowCount(files->rootIndex()) == 1 && !cell(3).isEmpty(); }));
        // Lets pending layout and resize events run, so the widths measured next are the settled
        // ones.
        QCoreApplication::processEvents();
        // Starts at 1, so the long name in column 0 is not required to fit in full; size, type and
        // date are.
        for (int column = 1; column < files->header()->count(); ++column)
            EXPECT_GE(files->header()->sectionSize(column), files->fontMetrics().horizontalAdvance(cell(column)))
                << cell(column).toStdString();
        // A maximum of 0 means that all columns together fit the view.
        EXPECT_EQ(files->horizontalScrollBar()->maximum(), 0) << "the file list needs scrolling sideways";
        EXPECT_GE(places->viewport()->width(), places->sizeHintForColumn(0));
        dialog->hide();
    }
}

}  // namespace
