/*
 * Builds a wizard page of video stream controls and turns their positions into the numbers a
 * stream needs. One table ties each resolution item to its frame size and preview rectangle, so
 * the combo box index doubles as the table row. The getters work from the controls at the moment
 * of the call, while the settings keep item indexes and slider positions rather than the derived
 * values. Saving and loading use the same keys in the same order, and both stop at the first one
 * that fails.
 */
#include "videoframe.h"

#include "numberbox.h"
#include "pagesize.h"
#include "settingsaccess.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>
#include <iterator>

namespace {

struct SizeRow {
    const char* item;
    TFrameSize frame;
    StreamRect preview;  // centred in the 352 x 288 preview; larger frames previewed at 320 x 240
};

// The index of a row is what the settings store, so reordering rows changes the meaning of a saved
// choice. Preview corners count from 1: left is (352 - width) / 2 + 1 and top is (288 - height) /
// 2 + 1, so 160 x 120 gives 97 and 85.
constexpr SizeRow kSizes[] = {
    {"160x120 pxls", {160, 120}, {97, 85, 160, 120}},
    {"176x144 pxls", {176, 144}, {89, 73, 176, 144}},
    {"320x240 pxls", {320, 240}, {17, 25, 320, 240}},
    {"352x288 pxls", {352, 288}, {1, 1, 352, 288}},
    {"640x480 pxls", {640, 480}, {17, 25, 320, 240}},
    {"800x600 pxls", {800, 600}, {17, 25, 320, 240}},
};
constexpr int kSizeCount = int(std::size(kSizes));

// Item indexes, not values: 3 is 352x288 here, and 5 in the bandwidth list is 512 kbps.
constexpr int kDefaultFormat = 3;
constexpr int kDefaultFrameRate = 5;
constexpr int kDefaultDataRate = 5;
constexpr int kDefaultKeyFrame = 16;
constexpr int kDefaultQuality = 16384;
constexpr int kBaseBitRate = 16384;
// Both limits belong to the middle: 8192 and 24576 still read "Medium".
constexpr int kLowBelow = 8192;
constexpr int kHighAbove = 24576;

QLabel* AddLabel(QGridLayout* grid, QWidget* parent, const char* name, const char* text, int row, int column)
{
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(QString::fromLatin1(name));
    grid->addWidget(label, row, column);
    return label;
}

}  // namespace

TVideoFrm::TVideoFrm(QWidget* parent) : QFrame(parent)
{
    setObjectName("VidFrame");
    SizePage(this);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(24, 16, 24, 16);

    AddLabel(grid, this, "Label7", "Format:", 0, 0);
    Codec = new QComboBox(this);
    Codec->setObjectName("Codec");
    Codec->addItems({"H263", "AVC"});
    Codec->setCurrentIndex(0);
    grid->addWidget(Codec, 0, 1);

    AddLabel(grid, this, "Label1", "Resolution:", 1, 0);
    Format = new QComboBox(this);
    Format->setObjectName("Format");
    // Items are added in table order, which keeps the item index equal to the row index the
    // getters use.
    for (const SizeRow& row : kSizes)
        Format->addItem(QString::fromLatin1(row.item));
    Format->setCurrentIndex(kDefaultFormat);
    grid->addWidget(Format, 1, 1);

    AddLabel(grid, this, "Label2", "Capture Rate:", 2, 0);
    FrameRate = new TNumberBox(this, "FrameRate", "Edit1", 1, 30, 1, kDefaultFrameRate);
    grid->addWidget(FrameRate, 2, 1);
    AddLabel(grid, this, "Label3", "fps.", 2, 2);

    AddLabel(grid, this, "Label4", "Bandwidth:", 3, 0);
    DataRate = new QComboBox(this);
    DataRate->setObjectName("DataRate");
    // Each item doubles the one before, because GetBitRate shifts by the index instead of reading
    // the text. An item that breaks the doubling would show one rate and deliver another.
    DataRate->addItems({"16 kbps", "32 kbps", "64 kbps", "128 kbps", "256 kbps", "512 kbps", "1024 kbps",
                        "2048 kbps", "4096 kbps", "8192 kbps"});
    DataRate->setMaxVisibleItems(10);
    DataRate->setCurrentIndex(kDefaultDataRate);
    grid->addWidget(DataRate, 3, 1);

    AddLabel(grid, this, "Label5", "Key Frame Rate:", 4, 0);
    KeyFrame = new TNumberBox(this, "KeyFrame", "Edit2", 16, 960, 16, kDefaultKeyFrame);
    grid->addWidget(KeyFrame, 4, 1);

    AddLabel(grid, this, "Label6", "Quality", 5, 0);
    Quality = new QSlider(Qt::Horizontal, this);
    Quality->setObjectName("Quality");
    Quality->setRange(1, kQualityMax);
    Quality->setTickPosition(QSlider::TicksBelow);
    Quality->setTickInterval(8192);
    Quality->setValue(kDefaultQuality);
    grid->addWidget(Quality, 5, 1, 1, 2);
    Q = new QLabel("Medium", this);
    Q->setObjectName("Q");
    Q->setAlignment(Qt::AlignCenter);
    grid->addWidget(Q, 6, 1, 1, 2);
    grid->setColumnStretch(3, 1);
    grid->setRowStretch(7, 1);

    // Connected after the initial value is set, so the slot does not run for it; the label's
    // starting text has to suit kDefaultQuality by itself.
    connect(Quality, &QSlider::valueChanged, this, &TVideoFrm::QualityChange);
}

TVideoFrm::~TVideoFrm() = default;

void TVideoFrm::QualityChange()
{
    int position = Quality->value();
    if (position < kLowBelow)
        Q->setText("Low");
    else if (position > kHighAbove)
        Q->setText("High");
    else
        Q->setText("Medium");
}

int32_t TVideoFrm::GetCodec() const
{
    // A list left without a selection (a stored index outside it) falls back to the first codec.
    return std::max(Codec->currentIndex(), 0);
}

TFrameSize TVideoFrm::GetFrameSize()
{
    int index = Format->currentIndex();
    // With no selection the index is -1 and the members stay as they are. They hold the size from
    // the last successful call, not the last selection, so a choice made and lost between two
    // calls leaves no trace.
    if (index >= 0 && index < kSizeCount) {
        lastFrameWidth = kSizes[index].frame.width;
        lastFrameHeight = kSizes[index].frame.height;
    }
    return {lastFrameWidth, lastFrameHeight};
}

StreamRect TVideoFrm::GetPreviewRect()
{
    int index = Format->currentIndex();
    // Has a memory of its own, apart from the frame size, so after a lost selection the two can
    // stem from different rows if only one getter was called before.
    if (index >= 0 && index < kSizeCount)
        lastPreviewRect = kSizes[index].preview;
    return lastPreviewRect;
}

int32_t TVideoFrm::GetFrameRate() const { return FrameRate->Position(); }

int32_t TVideoFrm::GetBitRate() const
{
    // Without a selection the initial bandwidth stands in, so the shift never leaves the list.
    int index = DataRate->currentIndex();
    if (index < 0 || index >= DataRate->count())
        index = kDefaultDataRate;
    // Index 0 gives 16384 and index 5 gives 16384 << 5 = 524288, so a "kbps" here is 1024 bits per
    // second.
    return kBaseBitRate << index;
}

int32_t TVideoFrm::GetKeyFrameInterval() const { return KeyFrame->Position(); }

// Turns the scale round: the slider at 32767 gives 1, at 1 gives 32767, and the default 16384
// stays 16384.
int32_t TVideoFrm::GetQuality() const { return Quality->maximum() - Quality->value() + 1; }

void TVideoFrm::SaveSettings()
{
    CSettingsAccess store;
    // The chain ends at the first refused write, and later values are then neither settled nor
    // written. A list without a selection is stored as -1, which loading turns back into no
    // selection.
    if (!store.WriteInt("VideoFrameSize", Format->currentIndex()) ||
        !store.WriteInt("VideoFrameRate", FrameRate->Settle()) ||
        !store.WriteInt("VideoBitRate", DataRate->currentIndex()) ||
        !store.WriteInt("KeyFrameRate", KeyFrame->Settle()) ||
        !store.WriteInt("VideoQuality", Quality->value()))
        return;
    store.WriteInt("VideoFormat", Codec->currentIndex());
}

void TVideoFrm::LoadSettings()
{
    auto select = [](QComboBox* list, int32_t index) {
        list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
    };
    CSettingsAccess store;
    int32_t value = 0;
    // A missing or unreadable value ends the load: controls already set keep their loaded values,
    // and those further down keep what they showed.
    if (!store.ReadInt("VideoFrameSize", value))
        return;
    select(Format, value);
    if (!store.ReadInt("VideoFrameRate", value))
        return;
    FrameRate->setValue(value);
    if (!store.ReadInt("VideoBitRate", value))
        return;
    select(DataRate, value);
    if (!store.ReadInt("KeyFrameRate", value))
        return;
    KeyFrame->setValue(value);
    if (!store.ReadInt("VideoQuality", value))
        return;
    Quality->setValue(value);  // clamped to the slider's range; a change updates the label
    if (!store.ReadInt("VideoFormat", value))
        return;
    select(Codec, value);
}
