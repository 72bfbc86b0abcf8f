/*
 * Builds the logo page and moves the picture from file to logo to preview. A picture picked in the
 * dialog or named in the settings is loaded into logo, turned into BMP bytes, kept in previewBmp_
 * and drawn in Image; a change of drawing mode only redraws from those bytes. Typing a path loads
 * nothing by itself: GetLogo reads the file when the logo is asked for, and copies corner and mode
 * into it at the same time.
 */
#include "logoframe.h"

#include "opendialog.h"
#include "pagesize.h"
#include "picturefilters.h"
#include "settingsaccess.h"

#include <QBitmap>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

QRadioButton* MakeRadio(QWidget* parent, const char* name, const char* caption)
{
    auto* radio = new QRadioButton(QString::fromUtf8(caption), parent);
    radio->setObjectName(QString::fromLatin1(name));
    return radio;
}

}  // namespace

TLogoFrm::TLogoFrm(QWidget* parent) : QFrame(parent)
{
    setObjectName("LogoFrame");
    SizePage(this);
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(24, 16, 24, 16);

    auto* imageGroup = new QGroupBox(" Image: ", this);
    auto* imageLayout = new QVBoxLayout(imageGroup);
    Image = new QLabel(imageGroup);
    Image->setObjectName("Image");
    Image->setFixedSize(64, 64);
    Image->setAlignment(Qt::AlignCenter);
    imageLayout->addWidget(Image, 0, Qt::AlignCenter);
    layout->addWidget(imageGroup, 0, 0);

    auto* modeGroup = new QGroupBox(" Drawing mode: ", this);
    auto* modeLayout = new QVBoxLayout(modeGroup);
    // Radio buttons exclude each other among those with the same parent, so the separate group
    // boxes are what keeps mode and corner independent.
    Opaque = MakeRadio(modeGroup, "Opaque", "Opaque");
    Transparent = MakeRadio(modeGroup, "Transparent", "Transparent");
    Opaque->setChecked(true);
    modeLayout->addWidget(Opaque);
    modeLayout->addWidget(Transparent);
    layout->addWidget(modeGroup, 0, 1);

    auto* positionGroup = new QGroupBox(" Position: ", this);
    auto* positionLayout = new QGridLayout(positionGroup);
    TopLeft = MakeRadio(positionGroup, "TopLeft", "Top - Left");
    TopRight = MakeRadio(positionGroup, "TopRight", "Top - Right");
    BottomLeft = MakeRadio(positionGroup, "BottomLeft", "Bottom - Left");
    BottomRight = MakeRadio(positionGroup, "BottomRight", "Bottom - Right");
    TopLeft->setChecked(true);
    positionLayout->addWidget(TopLeft, 0, 0);
    positionLayout->addWidget(TopRight, 0, 1);
    positionLayout->addWidget(BottomLeft, 1, 0);
    positionLayout->addWidget(BottomRight, 1, 1);
    layout->addWidget(positionGroup, 0, 2);

    auto* fileLine = new QHBoxLayout;
    LogoFile = new QLineEdit(this);
    LogoFile->setObjectName("LogoFile");
    LogoButton = new QPushButton("&Browse", this);
    LogoButton->setObjectName("LogoButton");
    fileLine->addWidget(LogoFile);
    fileLine->addWidget(LogoButton);
    layout->addLayout(fileLine, 1, 0, 1, 3);
    layout->setRowStretch(2, 1);

    OpenPictureDialog = MakeOpenDialog(this, "OpenPictureDialog", kPictureFilters);

    // The clicked signal comes from the user only, not from setChecked, so LoadSettings can set
    // the mode without causing a redraw before its picture is loaded.
    connect(Opaque, &QRadioButton::clicked, this, &TLogoFrm::TransparentClick);
    connect(Transparent, &QRadioButton::clicked, this, &TLogoFrm::TransparentClick);
    connect(LogoButton, &QPushButton::clicked, this, &TLogoFrm::LogoButtonClick);
    LogoFile->installEventFilter(this);
}

TLogoFrm::~TLogoFrm() = default;

int TLogoFrm::GetPosition() const
{
    if (TopLeft->isChecked())
        return 0;
    if (TopRight->isChecked())
        return 1;
    if (BottomLeft->isChecked())
        return 2;
    if (BottomRight->isChecked())
        return 3;
    return 0;
}

// Checking one button clears the other three. A number outside 1 to 3, such as 7 from the
// settings, selects top-left, which is also what GetPosition answers when no button is checked.
void TLogoFrm::SetPosition(int corner)
{
    switch (corner) {
    case 1:
        TopRight->setChecked(true);
        break;
    case 2:
        BottomLeft->setChecked(true);
        break;
    case 3:
        BottomRight->setChecked(true);
        break;
    default:
        TopLeft->setChecked(true);
        break;
    }
}

// The file is read again on each call, so a path typed by hand or a file changed on disk is picked
// up. Corner and mode are set even when the load fails; status in the logo tells whether there is
// a picture.
CLogo* TLogoFrm::GetLogo()
{
    logo.Load(LogoFile->text());
    logo.SetPosition(GetPosition());
    logo.opaque = Opaque->isChecked() ? 1 : 0;
    return &logo;
}

void TLogoFrm::ShowLogoPreview()
{
    QByteArray bmp = logo.PreviewBmp();
    if (bmp.isEmpty())
        return;
    // Kept so that a later change of mode can redraw without the file.
    previewBmp_ = bmp;
    ApplyTransparency();
}

void TLogoFrm::ApplyTransparency()
{
    if (previewBmp_.isEmpty())
        return;
    // Decoding afresh each time gives a picture without a mask, so going back to opaque needs no
    // step to remove one.
    QImage image = QImage::fromData(previewBmp_, "BMP");
    if (image.isNull())
        return;
    QPixmap picture = QPixmap::fromImage(image);
    if (Transparent->isChecked()) {
        // The preview leaves out the key colour (the top-left pixel), as the stream does.
        QRgb key = image.pixel(0, 0);
        // The match is exact and covers the whole picture: with a white top-left pixel, pure white
        // areas inside the logo vanish as well, while a nearly white pixel stays.
        picture.setMask(QBitmap::fromImage(image.createMaskFromColor(key, Qt::MaskInColor)));
    }
    Image->setPixmap(picture);
}

void TLogoFrm::TransparentClick() { ApplyTransparency(); }

void TLogoFrm::LogoButtonClick()
{
    if (OpenPictureDialog->exec() != QDialog::Accepted)
        return;
    QStringList files = OpenPictureDialog->selectedFiles();
    if (files.isEmpty())
        return;
    // An absolute path still names the same file when the settings are loaded under another
    // working directory.
    LogoFile->setText(QFileInfo(files.first()).absoluteFilePath());
    logo.Load(LogoFile->text());
    ShowLogoPreview();
}

// Picture and kept bytes are cleared together; with the bytes left behind, a click on a mode
// button would bring the old picture back.
void TLogoFrm::LogoFileExit()
{
    if (LogoFile->text().isEmpty()) {
        Image->clear();
        previewBmp_.clear();
    }
}

bool TLogoFrm::eventFilter(QObject* watched, QEvent* event)
{
    // Leaving the box and every key typed in it (seen before the key changes the text).
    if (watched == LogoFile && (event->type() == QEvent::FocusOut || event->type() == QEvent::KeyPress))
        LogoFileExit();
    // The event is only watched: the base class returns false, so the box still receives its keys
    // and focus changes.
    return QFrame::eventFilter(watched, event);
}

// The first failed write ends the store, so the path is written only after mode and corner.
void TLogoFrm::SaveSettings()
{
    CSettingsAccess store;
    if (!store.WriteBool("LogoMode", Opaque->isChecked()) || !store.WriteInt("LogoPosition", GetPosition()))
        return;
    store.WriteText("LogoFile", LogoFile->text());
}

void TLogoFrm::LoadSettings()
{
    // A return in here ends only the reading of the settings; the preview step after the lambda
    // still runs.
    [this] {
        CSettingsAccess store;
        bool opaque = true;
        if (!store.ReadBool("LogoMode", opaque))
            return;
        Opaque->setChecked(opaque);
        // The checked button of an exclusive set cannot be unchecked directly, so for transparent
        // mode it is this call that clears Opaque.
        Transparent->setChecked(!opaque);
        int32_t corner = 0;
        if (!store.ReadInt("LogoPosition", corner))
            return;
        SetPosition(corner);
        LogoFile->setText(store.ReadText("LogoFile"));
    }();
    // The picture named on the page is shown whether or not the load went all the way.
    QString path = LogoFile->text();
    if (!path.isEmpty() && QFileInfo(path).isFile()) {
        logo.Load(path);
        ShowLogoPreview();
    }
}
