// The logo picture and the logo page: size limits, the key colour, the preview and the settings.
// Pictures are made with ImageMagick at test time.
#include "logoframe.h"
#include "pagetest.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QFileDialog>
#include <QPushButton>

#include <cstring>
#include <vector>

using pagetest::PageTest;
using pagetest::SetStored;
using pagetest::Stored;

namespace {

// ImageMagick's own program, where Debian puts it.
QString Convert() { return QFile::exists("/usr/bin/convert") ? QString("/usr/bin/convert") : QString("convert"); }

// Gives each test a temporary folder for its pictures. The folder and what is in it are deleted
// with the fixture, so the paths are good only within the test that made them.
class Logo : public PageTest {
protected:
    // convert arguments ... into a file of the folder; the path.
    QString Make(const QString& name, const QStringList& arguments)
    {
        // The output path goes in as the last argument, where convert expects it.
        QString path = folder_.filePath(name);
        QByteArray output;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. When convert fails the test goes on with a path that may not exist, and
        // the program's output is in the message.
        EXPECT_TRUE(pagetest::Run(Convert(), QStringList(arguments) << path, &output)) << output.constData();
        return path;
    }

    QTemporaryDir folder_;
};

// Colours are written as 0x00RRGGBB. Pixel values are masked with 0xffffff before a comparison, so
// their top byte plays no part.
constexpr uint32_t kRed = 0x00ff0000;
constexpr uint32_t kBlue = 0x000000ff;

TEST_F(Logo, SizeLimitIsInclusive)
{
    struct Case {
        const char* size;
        bool usable;
    };
    // The limit holds for each side separately: 64x64 passes, while 65x10 is one too wide and
    // 10x65 one too high although both have far fewer pixels.
    const Case cases[] = {{"64x64", true}, {"1x1", true}, {"65x10", false}, {"10x65", false}, {"200x200", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        QString path = Make(QString("p%1.png").arg(c.size), {"-size", c.size, "xc:blue"});
        CLogoPicture logo;
        // A new object already counts as having no picture, so a failed load and no load at all
        // look alike to whoever tests status for 0.
        EXPECT_EQ(logo.status, CLogo::kNoPicture);
        logo.Load(path);
        EXPECT_EQ(logo.status == 0, c.usable);
        EXPECT_EQ(logo.pixels != nullptr, c.usable);
        if (c.usable) {
            int w = 0, h = 0;
            std::sscanf(c.size, "%dx%d", &w, &h);
            EXPECT_EQ(logo.width, w);
            EXPECT_EQ(logo.height, h);
            EXPECT_EQ(logo.bitmapInfo.biWidth, w);
            EXPECT_EQ(logo.bitmapInfo.biHeight, h);
            // Four bytes for each pixel and no row padding: 64x64 gives 16384.
            EXPECT_EQ(logo.bitmapInfo.biSizeImage, uint32_t(w * h * 4));
        }
    }
}

TEST_F(Logo, UnreadableFilesLeaveNoPicture)
{
    QString good = Make("good.png", {"-size", "8x8", "xc:blue"});
    QString text = folder_.filePath("notes.png");
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture at all");
    file.close();
    QString big = Make("big.png", {"-size", "65x65", "xc:red"});
    // Four ways to fail: no such file, a file whose content does not match its name, an empty
    // path, and a readable picture one pixel over the limit.
    for (const QString& path : {folder_.filePath("missing.png"), text, QString(), big}) {
        SCOPED_TRACE(path.toStdString());
        CLogoPicture logo;
        // A good picture is loaded first, so that a failed load which merely returned early would
        // leave the old pixels behind and be caught.
        logo.Load(good);
        ASSERT_EQ(logo.status, 0);
        logo.Load(path);
        // Never a picture other than the one named: the size always describes the copy.
        EXPECT_NE(logo.status, 0);
        EXPECT_EQ(logo.pixels, nullptr);
        EXPECT_EQ(logo.width, 0);
        EXPECT_EQ(logo.height, 0);
    }
}

TEST_F(Logo, KeyColourIsTheTopLeftPixelAndTransparencyLeavesItOut)
{
    // Blue picture with one red pixel at the top-left corner and one more red pixel inside.
    QString path = Make("key.png", {"-size", "4x3", "xc:blue", "-fill", "red", "-draw", "point 0,0", "-draw",
                                    "point 2,1"});
    CLogoPicture logo;
    logo.Load(path);
    ASSERT_EQ(logo.status, 0);
    // The key colour is taken from the picture itself, here the red pixel at 0,0, and not set by
    // the user.
    EXPECT_EQ(logo.keyColor & 0xffffff, kRed);
    // Pixels are stored row by row from the top, at row * width + column. The point 2,1 in a
    // picture 4 wide is therefore index 6, and index 1 is the blue pixel to the right of the
    // corner.
    EXPECT_EQ(logo.pixels[1 * 4 + 2] & 0xffffff, kRed);
    EXPECT_EQ(logo.pixels[1] & 0xffffff, kBlue);

    // Drawn by the engine into a green frame (bottom-up rows of blue, green, red bytes).
    const int w = 32, h = 32;
    for (int opaque : {0, 1}) {
        // A new frame for each pass, or the red pixels of one pass could show up in the other. At
        // 32 pixels wide a row is 96 bytes, a multiple of four, so no padding has to be counted.
        std::vector<uint8_t> frame(w * h * 3);
        for (size_t i = 0; i < frame.size(); i += 3)
            frame[i + 1] = 0xff;
        logo.opaque = opaque;
        logo.position = 0;
        logo.Draw(frame.data(), w, h);
        // Reads a pixel by its row from the top although the frame stores the bottom row first:
        // top row 0 is stored row 31. The three bytes are joined in reverse to give 0x00RRGGBB.
        auto pixel = [&](int column, int topRow) {
            const uint8_t* at = &frame[(size_t(h - 1 - topRow) * w + column) * 3];
            return uint32_t(at[2]) << 16 | uint32_t(at[1]) << 8 | at[0];
        };
        const int x = CLogo::kMargin, y = CLogo::kMargin;
        EXPECT_EQ(pixel(x + 1, y), kBlue);
        // With opaque 0 each pixel of the key colour keeps the green of the frame, the one inside
        // the picture as well as the corner; with opaque 1 both are drawn red.
        EXPECT_EQ(pixel(x, y), opaque ? kRed : 0x00ff00u) << "opaque " << opaque;
        EXPECT_EQ(pixel(x + 2, y + 1), opaque ? kRed : 0x00ff00u) << "opaque " << opaque;
    }
}

TEST_F(Logo, PreviewIsABottomUpBmp)
{
    // White top row, black bottom row.
    QString path = Make("g.png", {"-size", "10x20", "gradient:white-black"});
    CLogoPicture logo;
    logo.Load(path);
    ASSERT_EQ(logo.status, 0);
    QByteArray bmp = logo.PreviewBmp();
    // 54 bytes of headers (14 for the file, 40 for the bitmap) and 10 * 20 * 4 = 800 bytes of
    // pixels.
    ASSERT_EQ(bmp.size(), 54 + 800);
    EXPECT_EQ(bmp.left(2), "BM");
    uint32_t size = 0, offset = 0;
    // Copied with memcpy because the fields sit at offsets 2 and 10, where a 32-bit read through a
    // pointer could be misaligned.
    std::memcpy(&size, bmp.constData() + 2, 4);
    std::memcpy(&offset, bmp.constData() + 10, 4);
    EXPECT_EQ(size, 854u);
    EXPECT_EQ(offset, 54u);
    uint32_t firstStored = 0, lastStored = 0;
    std::memcpy(&firstStored, bmp.constData() + 54, 4);
    // A row is 10 * 4 = 40 bytes, so the twentieth and last stored row starts 19 * 40 = 760 bytes
    // after the headers. It holds the top of the picture.
    std::memcpy(&lastStored, bmp.constData() + 54 + 19 * 40, 4);
    EXPECT_EQ(firstStored & 0xffffff, logo.pixels[19 * 10] & 0xffffff);  // the picture's bottom row
    EXPECT_EQ(lastStored & 0xffffff, logo.pixels[0] & 0xffffff);
    EXPECT_LT(firstStored & 0xff, 0x10u);
    EXPECT_GT(lastStored & 0xff, 0xf0u);
    // Qt reads it back upright.
    QImage image = QImage::fromData(bmp, "BMP");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(10, 20));
    EXPECT_GT(qBlue(image.pixel(0, 0)), 0xf0);
}

TEST_F(Logo, PageHandsOutCornerModeAndReloadedPicture)
{
    QString path = Make("l.png", {"-size", "16x16", "xc:blue"});
    TLogoFrm page;
    EXPECT_EQ(page.objectName(), "LogoFrame");
    EXPECT_TRUE(page.Opaque->isChecked());
    EXPECT_EQ(page.GetPosition(), 0);
    CLogo* logo = page.GetLogo();
    EXPECT_EQ(logo, &page.logo);
    // GetLogo() reads the file box each time it is called and loads what is named there, so a path
    // typed later takes effect at the next call, as the checks below show.
    EXPECT_NE(logo->status, 0);  // empty file name: no logo in the stream

    page.LogoFile->setText(path);
    const std::pair<QRadioButton*, int> corners[] = {
        {page.TopLeft, 0}, {page.TopRight, 1}, {page.BottomLeft, 2}, {page.BottomRight, 3}};
    for (const auto& [radio, corner] : corners) {
        radio->setChecked(true);
        EXPECT_EQ(page.GetPosition(), corner);
        // The corner is copied into the logo object by GetLogo(), so the engine sees a changed
        // button only after that call.
        EXPECT_EQ(page.GetLogo()->position, corner);
    }
    page.Transparent->setChecked(true);
    EXPECT_EQ(page.GetLogo()->opaque, 0);
    EXPECT_EQ(page.GetLogo()->status, 0);
    EXPECT_EQ(page.GetLogo()->width, 16);
    // Values outside 0 to 3 fall back to the top left. The 7 follows directly after 3, so the page
    // has to move back to 0 and not just ignore the number.
    for (int corner : {1, 2, 3, 7, -1, 0}) {
        page.SetPosition(corner);
        EXPECT_EQ(page.GetPosition(), corner >= 0 && corner <= 3 ? corner : 0);
    }
}

TEST_F(Logo, SettingsRoundTripAndTheLoadRules)
{
    QString path = Make("s.png", {"-size", "20x10", "xc:red"});
    {
        TLogoFrm page;
        page.Transparent->setChecked(true);
        page.BottomRight->setChecked(true);
        page.LogoFile->setText(path);
        page.SaveSettings();
    }
    // Read from the store after the first page is gone: Transparent is kept as 0 and the corner as
    // its number, 3 for the bottom right.
    EXPECT_EQ(Stored("LogoMode").toInt(), 0);
    EXPECT_EQ(Stored("LogoPosition").toInt(), 3);
    EXPECT_EQ(Stored("LogoFile").toString(), path);
    {
        TLogoFrm page;
        page.LoadSettings();
        EXPECT_TRUE(page.Transparent->isChecked());
        EXPECT_FALSE(page.Opaque->isChecked());
        EXPECT_EQ(page.GetPosition(), 3);
        EXPECT_EQ(page.LogoFile->text(), path);
        // The named picture is loaded and previewed at once.
        EXPECT_EQ(page.logo.status, 0);
        EXPECT_FALSE(page.Image->pixmap().isNull());
        EXPECT_EQ(page.Image->pixmap().size(), QSize(20, 10));
    }
    // Position 7 checks Top - Left.
    pagetest::ClearStored();
    SetStored({{"LogoMode", 1}, {"LogoPosition", 7}, {"LogoFile", path}});
    {
        TLogoFrm page;
        // Moves the page away from its default corner first, so that the 0 below must come from
        // the load.
        page.BottomLeft->setChecked(true);
        page.LoadSettings();
        EXPECT_EQ(page.GetPosition(), 0);
        EXPECT_TRUE(page.Opaque->isChecked());
    }
    // A missing mode ends the load before the rest; the picture the box names is still loaded.
    pagetest::ClearStored();
    // LogoMode is left out on purpose. The stored corner 2 and file name must then both be
    // ignored, and the page keeps its own corner and the path set below.
    SetStored({{"LogoPosition", 2}, {"LogoFile", "/nowhere.png"}});
    TLogoFrm page;
    page.LogoFile->setText(path);
    page.LoadSettings();
    EXPECT_EQ(page.GetPosition(), 0);
    EXPECT_EQ(page.LogoFile->text(), path);
    EXPECT_EQ(page.logo.status, 0);
}

TEST_F(Logo, EmptyingTheFileBoxClearsThePreviewOnly)
{
    QString path = Make("e.png", {"-size", "8x8", "xc:blue"});
    SetStored({{"LogoMode", 1}, {"LogoPosition", 0}, {"LogoFile", path}});
    TLogoFrm page;
    page.LoadSettings();
    ASSERT_FALSE(page.Image->pixmap().isNull());
    page.LogoFile->setFocus();
    // Emptied by code, without a key event; the Shift press that follows supplies the event and
    // adds no text of its own.
    page.LogoFile->clear();
    // The key press sees the text as it was before the key: an empty box clears the picture.
    QTest::keyClick(page.LogoFile, Qt::Key_Shift);
    EXPECT_TRUE(page.Image->pixmap().isNull());
    EXPECT_EQ(page.logo.status, 0);  // the logo object itself is untouched until the next start
}

TEST_F(Logo, TransparentPreviewLeavesOutTheKeyColour)
{
    QString path = Make("t.png", {"-size", "4x4", "xc:blue", "-fill", "red", "-draw", "point 0,0"});
    SetStored({{"LogoMode", 0}, {"LogoPosition", 0}, {"LogoFile", path}});
    TLogoFrm page;
    page.LoadSettings();
    ASSERT_TRUE(page.Transparent->isChecked());
    // Converted to a format with an alpha channel, so that qAlpha() gives a value for each pixel
    // whatever format the pixmap came in.
    QImage shown = page.Image->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(shown.pixel(1, 0)), 255);
    // click() acts like the user's click and sends the clicked signal, which setChecked() would
    // not. The preview must follow at once, without a new load.
    page.Opaque->click();
    shown = page.Image->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 255);
}

TEST_F(Logo, BrowseLoadsAndPreviewsTheChosenPicture)
{
    QString path = Make("b.png", {"-size", "12x12", "xc:blue"});
    TLogoFrm page;
    // Queued before the button is clicked, because the click does not return until the dialog
    // closes. The timer fires inside the dialog's own event loop, picks the file and accepts.
    QTimer::singleShot(0, page.OpenPictureDialog, [&] {
        page.OpenPictureDialog->selectFile(path);
        // accept() is protected in QFileDialog but public in QDialog, hence the cast. The call is
        // virtual, so the file dialog's own version still runs.
        static_cast<QDialog*>(page.OpenPictureDialog)->accept();
    });
    page.LogoButton->click();
    EXPECT_EQ(page.LogoFile->text(), path);
    EXPECT_EQ(page.logo.status, 0);
    EXPECT_EQ(page.Image->pixmap().size(), QSize(12, 12));
}

}  // namespace
