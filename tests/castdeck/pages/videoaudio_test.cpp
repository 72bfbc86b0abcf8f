// The video and audio stream pages: their tables, the quality label, typed numbers, the PCM format
// the audio page owns, and their settings.
#include "audioframe.h"
#include "pagetest.h"
#include "videoframe.h"

#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <cstring>

using pagetest::PageTest;
using pagetest::SetStored;
using pagetest::Stored;

namespace {

// Two empty fixtures that take everything from PageTest; they exist to give the video and the
// audio tests separate suite names. The tests drive the page's public widgets and compare what its
// getters hand out, with SetStored and Stored working on the settings from outside the page.
class VideoPage : public PageTest {};
class AudioPage : public PageTest {};

TEST_F(VideoPage, UntouchedPage)
{
    TVideoFrm page;
    EXPECT_EQ(page.objectName(), "VidFrame");
    EXPECT_EQ(page.GetCodec(), 0);
    // The defaults agree with one another: the preview of 352x288 starts at 1,1, the rate is 512 *
    // 1024 = 524288 bits, and slider position 16384 gives quality 32768 - 16384 = 16384.
    TFrameSize size = page.GetFrameSize();
    EXPECT_EQ(size.width, 352);
    EXPECT_EQ(size.height, 288);
    StreamRect rect = page.GetPreviewRect();
    EXPECT_EQ(rect.left, 1);
    EXPECT_EQ(rect.top, 1);
    EXPECT_EQ(rect.width, 352);
    EXPECT_EQ(rect.height, 288);
    EXPECT_EQ(page.GetFrameRate(), 5);
    EXPECT_EQ(page.GetBitRate(), 524288);
    EXPECT_EQ(page.GetKeyFrameInterval(), 16);
    EXPECT_EQ(page.GetQuality(), 16384);
    EXPECT_EQ(page.Q->text(), "Medium");
}

TEST_F(VideoPage, FrameSizesAndPreviewRectangles)
{
    struct Case {
        const char* item;
        int width, height, left, top, previewWidth, previewHeight;
    };
    // The preview is centred in an area of 354x290, which is the 352x288 picture with a margin of
    // 1 on each side. For 160x120, left is (354 - 160) / 2 = 97 and top is (290 - 120) / 2 = 85.
    // Sizes too large for that area are previewed at 320x240, so 640x480 and 800x600 share the
    // rectangle at 17,25, while GetFrameSize() still reports the full size.
    const Case cases[] = {
        {"160x120 pxls", 160, 120, 97, 85, 160, 120}, {"176x144 pxls", 176, 144, 89, 73, 176, 144},
        {"320x240 pxls", 320, 240, 17, 25, 320, 240}, {"352x288 pxls", 352, 288, 1, 1, 352, 288},
        {"640x480 pxls", 640, 480, 17, 25, 320, 240}, {"800x600 pxls", 800, 600, 17, 25, 320, 240},
    };
    TVideoFrm page;
    for (const Case& c : cases) {
        // Looked up by text and not by position, so the table also pins the wording of each item;
        // a missing item ends the test with its name.
        int index = page.Format->findText(c.item);
        ASSERT_GE(index, 0) << c.item;
        page.Format->setCurrentIndex(index);
        TFrameSize size = page.GetFrameSize();
        StreamRect rect = page.GetPreviewRect();
        EXPECT_EQ(size.width, c.width) << c.item;
        EXPECT_EQ(size.height, c.height) << c.item;
        EXPECT_EQ(rect.left, c.left) << c.item;
        EXPECT_EQ(rect.top, c.top) << c.item;
        EXPECT_EQ(rect.width, c.previewWidth) << c.item;
        EXPECT_EQ(rect.height, c.previewHeight) << c.item;
    }
    // A list without a selection hands out what was last handed out.
    page.Format->setCurrentIndex(-1);
    // 800x600 was the last case of the loop, so its size and preview position are what remain.
    EXPECT_EQ(page.GetFrameSize().width, 800);
    EXPECT_EQ(page.GetPreviewRect().left, 17);
}

TEST_F(VideoPage, FrameSizeBeforeAnyValidIndexIsZero)
{
    SetStored({{"VideoFrameSize", 9}});
    TVideoFrm page;
    page.LoadSettings();
    // No size has index 9, and a QComboBox given an index past its end is left without a
    // selection.
    EXPECT_EQ(page.Format->currentIndex(), -1);
    // Neither getter was called before the load, so there is no earlier result to fall back on and
    // the sizes come out as zero. Callers of the page have to be ready for an empty size.
    EXPECT_EQ(page.GetFrameSize().width, 0);
    EXPECT_EQ(page.GetFrameSize().height, 0);
    EXPECT_EQ(page.GetPreviewRect().width, 0);
}

TEST_F(VideoPage, BandwidthItemsCount1024BitsPerKbps)
{
    TVideoFrm page;
    // The number in the label times 1024, not 1000: 16 * 1024 = 16384 and 8192 * 1024 = 8388608.
    const std::pair<const char*, int> cases[] = {{"16 kbps", 16384},      {"128 kbps", 131072},
                                                 {"512 kbps", 524288},    {"1024 kbps", 1048576},
                                                 {"8192 kbps", 8388608}};
    for (const auto& [item, bits] : cases) {
        page.DataRate->setCurrentText(item);
        EXPECT_EQ(page.GetBitRate(), bits) << item;
    }
    // Ten items make 9 the highest valid index, the one the round trip below stores.
    EXPECT_EQ(page.DataRate->count(), 10);
}

TEST_F(VideoPage, QualityValueAndLabel)
{
    struct Case {
        int position;
        int quality;
        const char* label;
    };
    // The slider runs against the value handed out: quality is 32768 minus the position, so 8191
    // gives 24577 and the right end gives 1. The label follows the position, with 8192 and 24576
    // both still "Medium"; the cases sit on either side of each border to catch a comparison that
    // is off by one.
    const Case cases[] = {{1, 32767, "Low"},     {8191, 24577, "Low"},   {8192, 24576, "Medium"},
                          {24576, 8192, "Medium"}, {24577, 8191, "High"}, {32767, 1, "High"}};
    TVideoFrm page;
    for (const Case& c : cases) {
        // Every case differs from the position before it, so the slider reports a change each time
        // and the label is refreshed.
        page.Quality->setValue(c.position);
        EXPECT_EQ(page.GetQuality(), c.quality) << c.position;
        EXPECT_EQ(page.Q->text(), c.label) << c.position;
    }
}

TEST_F(VideoPage, SettingsRoundTrip)
{
    {
        TVideoFrm page;
        page.Format->setCurrentIndex(4);
        page.FrameRate->setValue(25);
        page.DataRate->setCurrentIndex(9);
        page.KeyFrame->setValue(48);
        page.Quality->setValue(30000);
        page.Codec->setCurrentIndex(1);
        // The inner scope ends the first page after this, so the values checked later can only
        // have travelled through the settings.
        page.SaveSettings();
    }
    // The settings hold list indexes and the raw slider position, not what the getters return: 9
    // stands for 8388608 bits, and 30000 is the position, not the quality. The names need care
    // too, as "VideoFormat" is filled from the Codec list and "VideoFrameSize" from the Format
    // list.
    const std::pair<const char*, int> stored[] = {{"VideoFrameSize", 4}, {"VideoFrameRate", 25}, {"VideoBitRate", 9},
                                                  {"KeyFrameRate", 48},  {"VideoQuality", 30000}, {"VideoFormat", 1}};
    for (const auto& [name, value] : stored)
        EXPECT_EQ(Stored(name).toInt(), value) << name;
    TVideoFrm page;
    page.LoadSettings();
    EXPECT_EQ(page.GetFrameSize().width, 640);
    EXPECT_EQ(page.GetFrameRate(), 25);
    EXPECT_EQ(page.GetBitRate(), 8388608);
    EXPECT_EQ(page.GetKeyFrameInterval(), 48);
    EXPECT_EQ(page.GetQuality(), 32767 - 30000 + 1);
    EXPECT_EQ(page.Q->text(), "High");
    EXPECT_EQ(page.GetCodec(), 1);
}

TEST_F(VideoPage, LoadClampsAndStopsAtAMissingValue)
{
    struct Case {
        const char* what;
        pagetest::Values stored;
        int width, frameRate, bitRate, quality;
        const char* label;
    };
    // Values are applied in the order size, frame rate, bit rate, key frame, quality, and loading
    // ends at the first one missing. In "no frame rate" the size becomes 160 wide, but the stored
    // bit rate 9 and quality 1 are not used and the defaults remain. Numbers out of range are
    // clamped: quality 40000 becomes position 32767 and so quality 1, zero becomes position 1 and
    // so 32767, and frame rate 50 becomes 30. Index 31 leaves the bit rate at 524288.
    const Case cases[] = {
        {"quality above the range", {{"VideoFrameSize", 3}, {"VideoFrameRate", 5}, {"VideoBitRate", 5},
                                     {"KeyFrameRate", 16}, {"VideoQuality", 40000}},
         352, 5, 524288, 1, "High"},
        {"quality zero", {{"VideoFrameSize", 3}, {"VideoFrameRate", 5}, {"VideoBitRate", 5},
                          {"KeyFrameRate", 16}, {"VideoQuality", 0}},
         352, 5, 524288, 32767, "Low"},
        {"no frame rate", {{"VideoFrameSize", 0}, {"VideoBitRate", 9}, {"KeyFrameRate", 32}, {"VideoQuality", 1}},
         160, 5, 524288, 16384, "Medium"},
        {"bit rate index beyond the list", {{"VideoFrameSize", 3}, {"VideoFrameRate", 50}, {"VideoBitRate", 31}},
         352, 30, 524288, 16384, "Medium"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a key stored by the case before would fill the gap that the next case
        // depends on.
        pagetest::ClearStored();
        SetStored(c.stored);
        TVideoFrm page;
        page.LoadSettings();
        EXPECT_EQ(page.GetFrameSize().width, c.width);
        EXPECT_EQ(page.GetFrameRate(), c.frameRate);
        EXPECT_EQ(page.GetBitRate(), c.bitRate);
        EXPECT_EQ(page.GetQuality(), c.quality);
        EXPECT_EQ(page.Q->text(), c.label);
    }
}

TEST_F(VideoPage, LoadingTheSamePositionLeavesTheLabel)
{
    SetStored({{"VideoFrameSize", 3}, {"VideoFrameRate", 5}, {"VideoBitRate", 5}, {"KeyFrameRate", 16},
               {"VideoQuality", 16384}});
    TVideoFrm page;
    // The stored position equals the default, and a slider set to the value it already has reports
    // no change. The marker text therefore survives, which shows that the label is written on a
    // change and not by the load itself.
    page.Q->setText("unchanged");
    page.LoadSettings();
    EXPECT_EQ(page.Q->text(), "unchanged");
}

TEST_F(AudioPage, UntouchedPageBuildsMono11025Pcm)
{
    TAudioFrm page;
    EXPECT_EQ(page.objectName(), "AudFrame");
    EXPECT_EQ(page.GetCodec(), 0);
    EXPECT_EQ(page.GetBitRate(), 16384);
    EXPECT_FALSE(page.SampleSize->isEnabled());
    // The pointer leads to a record the page owns, so it is not for the caller to free. Its
    // derived fields follow from the first three: block align is 1 channel * 16 bits / 8 = 2, and
    // bytes per second is 11025 * 2 = 22050.
    WAVEFORMATEX* format = page.GetWaveFormat();
    EXPECT_EQ(format->wFormatTag, 1);
    EXPECT_EQ(format->nChannels, 1);
    EXPECT_EQ(format->nSamplesPerSec, 11025u);
    EXPECT_EQ(format->nAvgBytesPerSec, 22050u);
    EXPECT_EQ(format->nBlockAlign, 2);
    EXPECT_EQ(format->wBitsPerSample, 16);
    EXPECT_EQ(format->cbSize, 0);
}

TEST_F(AudioPage, EveryChannelAndRateChoice)
{
    TAudioFrm page;
    for (int channels = 0; channels < 2; ++channels) {
        for (int rate = 0; rate < 3; ++rate) {
            page.Channels->setCurrentIndex(channels);
            page.SampleRate->setCurrentIndex(rate);
            WAVEFORMATEX* format = page.GetWaveFormat();
            // Each step in the list doubles the rate: 11025, 22050, 44100. With two channels at
            // the last one, block align is 4 and the byte rate 4 * 44100 = 176400.
            uint32_t samples = 11025u << rate;
            EXPECT_EQ(format->nChannels, channels + 1);
            EXPECT_EQ(format->nSamplesPerSec, samples);
            EXPECT_EQ(format->nBlockAlign, 2 * (channels + 1));
            EXPECT_EQ(format->nAvgBytesPerSec, uint32_t(2 * (channels + 1)) * samples);
        }
    }
    EXPECT_EQ(page.Channels->itemText(1), "Sterero");
}

TEST_F(AudioPage, RebuildReplacesWhatASourceWroteIntoTheRecord)
{
    TAudioFrm page;
    WAVEFORMATEX* format = page.GetWaveFormat();
    // A media source wrote its own 48 kHz stereo format during the last run.
    const WAVEFORMATEX source = {1, 2, 48000, 192000, 4, 16, 0};
    // The caller can write through the pointer, so the record may hold foreign values between two
    // calls. The numbers are consistent in themselves: 48000 * 4 = 192000.
    std::memcpy(format, &source, sizeof(source));
    // The same address comes back with the contents rebuilt from the lists. Anyone still holding
    // the earlier pointer sees the new format too, and has to copy the record to keep an old one.
    EXPECT_EQ(page.GetWaveFormat(), format);
    EXPECT_EQ(format->nSamplesPerSec, 11025u);
    EXPECT_EQ(format->nChannels, 1);
}

TEST_F(AudioPage, BandwidthItems)
{
    TAudioFrm page;
    // The labels mix "kbs" and "kbps", but both count 1024 bits: 24 * 1024 = 24576 and 128 * 1024
    // = 131072.
    const std::pair<const char*, int> cases[] = {{"8 kbs", 8192}, {"24 kbs", 24576}, {"64 kbps", 65536},
                                                 {"128 kbps", 131072}};
    for (const auto& [item, bits] : cases) {
        int index = page.DataRate->findText(item);
        ASSERT_GE(index, 0) << item;
        page.DataRate->setCurrentIndex(index);
        EXPECT_EQ(page.GetBitRate(), bits) << item;
    }
    EXPECT_EQ(page.DataRate->count(), 16);
}

TEST_F(AudioPage, SettingsRoundTripAndPartialLoads)
{
    {
        TAudioFrm page;
        page.Codec->setCurrentIndex(1);
        page.Channels->setCurrentIndex(1);
        page.SampleRate->setCurrentIndex(2);
        page.DataRate->setCurrentIndex(15);
        page.SaveSettings();
    }
    // List indexes again: 2 is the 44100 Hz rate and 15 the last bandwidth item. The sample size
    // is stored as 0 although its list is disabled and the user cannot change it.
    const std::pair<const char*, int> stored[] = {{"AudioFormat", 1}, {"AudioChannels", 1}, {"AudioSampleRate", 2},
                                                  {"AudioSampleSize", 0}, {"AudioBitRate", 15}};
    for (const auto& [name, value] : stored)
        EXPECT_EQ(Stored(name).toInt(), value) << name;
    {
        TAudioFrm page;
        page.LoadSettings();
        EXPECT_EQ(page.GetCodec(), 1);
        EXPECT_EQ(page.GetWaveFormat()->nChannels, 2);
        EXPECT_EQ(page.GetWaveFormat()->nSamplesPerSec, 44100u);
        EXPECT_EQ(page.GetBitRate(), 131072);
    }
    // The codec alone: the other lists keep their first items.
    pagetest::ClearStored();
    // "AudioChannels" is left out, and loading ends there. The sample rate and bit rate that come
    // after it are stored but not applied, so the page stays at 11025 Hz and 16384 bits.
    SetStored({{"AudioFormat", 1}, {"AudioSampleRate", 2}, {"AudioBitRate", 3}});
    TAudioFrm page;
    page.LoadSettings();
    EXPECT_EQ(page.GetCodec(), 1);
    EXPECT_EQ(page.GetWaveFormat()->nSamplesPerSec, 11025u);
    EXPECT_EQ(page.GetBitRate(), 16384);
}

TEST_F(AudioPage, IndexesOutsideTheListsFallBackToTheFirstItems)
{
    // All five values are present, so loading runs to the end and each bad index is handled on its
    // own. Unlike the frame size of the video page, which ends up without a selection, these lists
    // return to an item that gives usable values.
    SetStored({{"AudioFormat", 7}, {"AudioChannels", 5}, {"AudioSampleRate", 40}, {"AudioSampleSize", 3},
               {"AudioBitRate", 99}});
    TAudioFrm page;
    page.LoadSettings();
    EXPECT_EQ(page.GetCodec(), 0);
    WAVEFORMATEX* format = page.GetWaveFormat();
    EXPECT_EQ(format->nChannels, 1);
    EXPECT_EQ(format->nSamplesPerSec, 11025u);
    EXPECT_EQ(page.GetBitRate(), 16384);
}

}  // namespace
