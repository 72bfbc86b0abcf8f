/*
 * Builds the audio page's lists and turns their selections into the values a stream start needs.
 * Item positions carry the meaning: bit rate, channel count and sample rate are computed from
 * indexes, and the settings store holds indexes too. Inserting or reordering items therefore
 * changes both the results and what stored settings select. The getters replace a missing
 * selection with a default, while loading and saving pass it on as -1.
 */
#include "audioframe.h"

#include "pagesize.h"
#include "settingsaccess.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr int kDefaultDataRate = 1;
// Shifted left by the SampleRate index: 11025, 22050, 44100.
constexpr uint32_t kBaseSampleRate = 11025;
constexpr int32_t kBitRateStep = 8192;

// Adds one row with the label in column 0 and the list in column 1. The parent owns both widgets,
// so nothing here deletes them.
QComboBox* AddList(QGridLayout* grid, QWidget* parent, const char* labelName, const char* label, const char* name,
                   const QStringList& items, int row)
{
    auto* text = new QLabel(QString::fromUtf8(label), parent);
    text->setObjectName(QString::fromLatin1(labelName));
    grid->addWidget(text, row, 0);
    auto* list = new QComboBox(parent);
    list->setObjectName(QString::fromLatin1(name));
    list->addItems(items);
    list->setCurrentIndex(0);
    grid->addWidget(list, row, 1);
    return list;
}

// A list without a selection (a stored index outside it) counts as its first item.
int Selected(const QComboBox* list) { return std::max(list->currentIndex(), 0); }

}  // namespace

TAudioFrm::TAudioFrm(QWidget* parent) : QFrame(parent)
{
    setObjectName("AudFrame");
    SizePage(this);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(24, 16, 24, 16);
    Codec = AddList(grid, this, "Label1", "Format:", "Codec", {"MP3", "AAC"}, 0);
    Channels = AddList(grid, this, "Label2", "Channels:", "Channels", {"Mono", "Sterero"}, 1);
    SampleRate = AddList(grid, this, "Label3", "Sample Rate:", "SampleRate", {"11025 Hz", "22050 Hz", "44100 Hz"}, 2);
    SampleSize = AddList(grid, this, "Label4", "Sample Size:", "SampleSize", {"16 bits"}, 3);
    // There is a single choice, and GetWaveFormat writes 16 bits without reading this list.
    SampleSize->setEnabled(false);
    DataRate = AddList(grid, this, "Label5", "Bandwidth:", "DataRate",
                       {"8 kbs", "16 kbps", "24 kbs", "32 kbps", "40 kbps", "48 kbps", "56 kbps", "64 kbps",
                        "72 kbps", "80 kbps", "88 kbps", "96 kbps", "104 kbps", "112 kbps", "120 kbps", "128 kbps"},
                       4);
    DataRate->setMaxVisibleItems(10);
    // Replaces the first item that AddList selected.
    DataRate->setCurrentIndex(kDefaultDataRate);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(5, 1);
}

TAudioFrm::~TAudioFrm() = default;

// Steps are 8192 bits, not 8000: "16 kbps" at index 1 gives 16384 and "128 kbps" at index 15 gives
// 131072. Without a selection the result is 16384, whereas the other getters fall back to the
// first item.
int32_t TAudioFrm::GetBitRate() const
{
    int index = DataRate->currentIndex();
    if (index < 0 || index >= DataRate->count())
        index = kDefaultDataRate;
    return kBitRateStep * (index + 1);
}

// Each call rewrites the same record, so a pointer handed out earlier sees the new values. Two
// channels at index 2 give 11025 << 2 = 44100 samples, a block of 4 bytes and 176400 bytes per
// second.
WAVEFORMATEX* TAudioFrm::GetWaveFormat()
{
    std::memset(&waveFormat, 0, sizeof(waveFormat));
    int channels = std::min(Selected(Channels), 1) + 1;
    int rate = std::min(Selected(SampleRate), 2);
    waveFormat.wFormatTag = 1;
    waveFormat.nChannels = static_cast<uint16_t>(channels);
    waveFormat.nSamplesPerSec = kBaseSampleRate << rate;
    waveFormat.wBitsPerSample = 16;
    // The 2 is the bytes in one 16-bit sample, so it must change together with wBitsPerSample.
    waveFormat.nBlockAlign = static_cast<uint16_t>(2 * channels);
    waveFormat.nAvgBytesPerSec = waveFormat.nBlockAlign * waveFormat.nSamplesPerSec;
    waveFormat.cbSize = 0;
    return &waveFormat;
}

int32_t TAudioFrm::GetCodec() const { return Selected(Codec); }

void TAudioFrm::SaveSettings()
{
    CSettingsAccess store;
    // The chain stops at the first failed write, leaving the later values as they were in the
    // store.
    if (!store.WriteInt("AudioFormat", Codec->currentIndex()) ||
        !store.WriteInt("AudioChannels", Channels->currentIndex()) ||
        !store.WriteInt("AudioSampleRate", SampleRate->currentIndex()) ||
        !store.WriteInt("AudioSampleSize", SampleSize->currentIndex()))
        return;
    store.WriteInt("AudioBitRate", DataRate->currentIndex());
}

void TAudioFrm::LoadSettings()
{
    CSettingsAccess store;
    const std::pair<const char*, QComboBox*> values[] = {{"AudioFormat", Codec},
                                                         {"AudioChannels", Channels},
                                                         {"AudioSampleRate", SampleRate},
                                                         {"AudioSampleSize", SampleSize},
                                                         {"AudioBitRate", DataRate}};
    for (const auto& [name, list] : values) {
        int32_t value = 0;
        // A failed read ends the load; lists already set keep their new choice and the rest stay
        // unchanged.
        if (!store.ReadInt(name, value))
            return;
        // An index outside the list clears the selection: a stored 3 for the three sample rates
        // becomes -1, which GetWaveFormat reads as 11025 Hz.
        list->setCurrentIndex(value >= 0 && value < list->count() ? value : -1);
    }
}
