// The V4L2 tuner behind the tuner dialog. No machine here has a TV card, so the driver is a small
// stand-in that answers the ioctls a card with a tuner answers, in its own frequency units.
#include "v4l2tuner.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cmath>
#include <set>

namespace {

// The public fields are the whole state of the card: a test sets them up through MakeTuner and
// later reads frequency to see what the tuner wrote. A request without a case fails with ENOTTY,
// the usual V4L2 answer for one a driver does not implement.
class TvCard : public CV4l2Device {
public:
    TvCard() : CV4l2Device(-1) {}

    bool hasTuner = true;
    uint32_t tunerType = V4L2_TUNER_ANALOG_TV;
    uint32_t capability = 0;             // V4L2_TUNER_CAP_LOW / _1HZ
    bool knowsStandard = true;
    v4l2_std_id standard = V4L2_STD_NTSC_M;
    // Matched exactly against frequency, so a station one step off gives no signal.
    std::set<uint32_t> stations;         // frequencies (device units) with a signal
    uint32_t frequency = 0;
    int frequencySets = 0;

    int Ioctl(unsigned long request, void* arg) override
    {
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto cap = static_cast<v4l2_capability*>(arg);
            cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | (hasTuner ? V4L2_CAP_TUNER : 0);
            // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in.
            cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUMINPUT: {
            // Input 0 is a composite socket, input 1 the tuner.
            auto input = static_cast<v4l2_input*>(arg);
            // EINVAL is how V4L2 ends an enumeration that counts index up from 0.
            if (input->index > 1)
                return Fail(EINVAL);
            input->type = input->index == 1 ? V4L2_INPUT_TYPE_TUNER : V4L2_INPUT_TYPE_CAMERA;
            // VIDIOC_G_TUNER refuses index 7, so code that took the tuner number from the
            // composite input would fail instead of passing by luck.
            input->tuner = input->index == 1 ? 0 : 7;
            return 0;
        }
        case VIDIOC_G_TUNER: {
            auto tuner = static_cast<v4l2_tuner*>(arg);
            if (tuner->index != 0)
                return Fail(EINVAL);
            tuner->type = tunerType;
            tuner->capability = capability;
            // Signal strength is all or nothing and follows the last frequency set, so a caller
            // must tune before it asks.
            tuner->signal = stations.count(frequency) ? 0xffff : 0;
            return 0;
        }
        case VIDIOC_S_FREQUENCY: {
            auto f = static_cast<v4l2_frequency*>(arg);
            // A refused request returns before the assignment and leaves the old frequency in
            // place.
            if (f->tuner != 0 || f->type != V4L2_TUNER_ANALOG_TV)
                return Fail(EINVAL);
            frequency = f->frequency;
            ++frequencySets;
            return 0;
        }
        case VIDIOC_G_FREQUENCY: {
            auto f = static_cast<v4l2_frequency*>(arg);
            f->type = V4L2_TUNER_ANALOG_TV;
            // Handed back in the unit the card was given; turning it into Hz is left to the tuner.
            f->frequency = frequency;
            return 0;
        }
        case VIDIOC_G_STD:
            if (!knowsStandard)
                return Fail(ENODATA);
            *static_cast<v4l2_std_id*>(arg) = standard;
            return 0;
        default:
            return Fail(ENOTTY);
        }
    }

private:
    // Follows the ioctl convention of -1 with the reason in errno, so a case can fail in a single
    // statement.
    static int Fail(int error)
    {
        errno = error;
        return -1;
    }
};

// Builds a tuner over a card set up by configure; the card stays reachable through *card.
template <class Configure>
std::unique_ptr<CV4l2Tuner> MakeTuner(TvCard** card, Configure configure)
{
    auto device = std::make_unique<TvCard>();
    // The card gets its final shape before Create sees it. The plain pointer is taken before the
    // move, since device is empty afterwards; use it only while the returned tuner lives, and not
    // when the result is null.
    configure(*device);
    *card = device.get();
    return CV4l2Tuner::Create(std::move(device));
}

std::unique_ptr<CV4l2Tuner> MakeTuner(TvCard** card)
{
    return MakeTuner(card, [](TvCard&) {});
}

TEST(ChannelPlan, CarriersOfTheCablePlan)
{
    struct Case {
        int32_t channel;
        double mhz;  // 0: not a channel
    };
    // The carriers do not rise with the channel number, so the cases stand on both sides of the
    // jumps: 13 to 14 falls from 211.25 to 121.25 MHz, 22 to 23 rises from 169.25 to 217.25, and
    // 94 to 95 falls from 643.25 to 91.25.
    const Case cases[] = {
        {0, 0},       {1, 73.25},   {2, 55.25},   {4, 67.25},   {5, 77.25},   {6, 83.25},
        {7, 175.25},  {13, 211.25}, {14, 121.25}, {22, 169.25}, {23, 217.25}, {94, 643.25},
        {95, 91.25},  {99, 115.25}, {100, 649.25}, {125, 799.25}, {126, 0},   {-1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(channelplan::VideoCarrierHz(c.channel), int64_t(std::llround(c.mhz * 1e6))) << "channel " << c.channel;
}

TEST(ChannelPlan, EveryChannelOfTheRangeIsTunableAndDistinct)
{
    // The dialog's scan steps through the whole range; a hole would stop it on the channel before.
    std::set<int64_t> seen;
    for (int32_t channel = channelplan::kFirst; channel <= channelplan::kLast; ++channel) {
        int64_t hz = channelplan::VideoCarrierHz(channel);
        EXPECT_GT(hz, 0) << channel;
        EXPECT_TRUE(seen.insert(hz).second) << "channel " << channel << " repeats a carrier";
    }
}

TEST(V4l2Tuner, OnlyACardWithATvTunerGivesOne)
{
    TvCard* card = nullptr;
    EXPECT_EQ(CV4l2Tuner::Create(nullptr), nullptr);
    // Only the capability bit goes away; the card still lists a tuner input and answers
    // VIDIOC_G_TUNER, so the refusal has to come from that bit.
    EXPECT_EQ(MakeTuner(&card, [](TvCard& c) { c.hasTuner = false; }), nullptr);
    // Here the capability bit and the tuner input are both present, and only the type reported by
    // VIDIOC_G_TUNER differs.
    EXPECT_EQ(MakeTuner(&card, [](TvCard& c) { c.tunerType = V4L2_TUNER_RADIO; }), nullptr);
    EXPECT_NE(MakeTuner(&card), nullptr);
}

TEST(V4l2Tuner, RangeOfTheDialog)
{
    TvCard* card = nullptr;
    auto tuner = MakeTuner(&card);
    ASSERT_TRUE(tuner);
    int32_t low = 0, high = 0;
    EXPECT_EQ(tuner->ChannelMinMax(&low, &high), kTunerOk);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 125);
    // A missing out pointer gives a negative result, as the other failures in these tests do.
    EXPECT_LT(tuner->ChannelMinMax(nullptr, &high), 0);
}

TEST(V4l2Tuner, ChannelsInEachFrequencyUnitReadBackInHz)
{
    // Channel 100 is 649.25 MHz: 10388 steps of 62.5 kHz, 10388000 of 62.5 Hz, or the Hz themselves.
    struct Case {
        uint32_t capability;
        uint32_t deviceValue;
    };
    const Case cases[] = {
        {0, 10388},
        {V4L2_TUNER_CAP_LOW, 10388000},
        {V4L2_TUNER_CAP_1HZ, 649250000},
    };
    for (const Case& c : cases) {
        TvCard* card = nullptr;
        auto tuner = MakeTuner(&card, [&](TvCard& t) { t.capability = c.capability; });
        ASSERT_TRUE(tuner);
        EXPECT_EQ(tuner->put_Channel(100, -1, -1), kTunerOk);
        EXPECT_EQ(card->frequency, c.deviceValue) << "capability " << c.capability;
        // Hz fit the signed 32-bit result: the highest carrier of the plan, 799250000, is well
        // below 2147483647.
        int32_t hz = 0;
        EXPECT_EQ(tuner->get_VideoFrequency(&hz), kTunerOk);
        EXPECT_EQ(hz, 649250000);
    }
}

TEST(V4l2Tuner, ChannelOutsideTheRangeFailsAndLeavesTheTunerWhereItWas)
{
    TvCard* card = nullptr;
    auto tuner = MakeTuner(&card);
    ASSERT_TRUE(tuner);
    // Tuning to a real channel first makes the check meaningful: 55.25 MHz is 884 steps of 62.5
    // kHz, so a failed call that reset the card to 0 would show as well.
    ASSERT_EQ(tuner->put_Channel(2, -1, -1), kTunerOk);
    uint32_t before = card->frequency;
    for (int32_t channel : {0, 126, -5})
        EXPECT_LT(tuner->put_Channel(channel, -1, -1), 0) << channel;
    EXPECT_EQ(card->frequency, before);
}

TEST(V4l2Tuner, SoundCarrierFollowsTheStandard)
{
    struct Case {
        bool known;
        v4l2_std_id standard;
        int32_t offsetHz;
    };
    // The offset is the distance from picture to sound carrier. In the last case VIDIOC_G_STD
    // fails with ENODATA, and the tuner must fall back to 4.5 MHz.
    const Case cases[] = {
        {true, V4L2_STD_NTSC_M, 4500000},  {true, V4L2_STD_PAL_M, 4500000}, {true, V4L2_STD_PAL_BG, 5500000},
        {true, V4L2_STD_PAL_I, 6000000},   {true, V4L2_STD_PAL_DK, 6500000}, {true, V4L2_STD_SECAM_L, 6500000},
        {false, 0, 4500000},
    };
    for (const Case& c : cases) {
        TvCard* card = nullptr;
        auto tuner = MakeTuner(&card, [&](TvCard& t) {
            t.knowsStandard = c.known;
            t.standard = c.standard;
        });
        ASSERT_TRUE(tuner);
        // Channel 23 has its picture at 217.25 MHz, so with NTSC M the sound is expected at 221.75
        // MHz.
        ASSERT_EQ(tuner->put_Channel(23, -1, -1), kTunerOk);
        int32_t video = 0, audio = 0;
        EXPECT_EQ(tuner->get_VideoFrequency(&video), kTunerOk);
        EXPECT_EQ(tuner->get_AudioFrequency(&audio), kTunerOk);
        EXPECT_EQ(audio - video, c.offsetHz) << "standard " << std::hex << c.standard;
    }
}

TEST(V4l2Tuner, AutoTuneTunesAndTellsWhetherASignalIsThere)
{
    TvCard* card = nullptr;
    // A station on channel 40 only: 319.25 MHz is 5108 steps of 62.5 kHz.
    auto tuner = MakeTuner(&card, [](TvCard& t) { t.stations = {5108}; });
    ASSERT_TRUE(tuner);
    // Neither valid answer is -1, so the checks for 1 and 0 prove that the call wrote its result.
    int32_t found = -1;
    EXPECT_EQ(tuner->AutoTune(40, &found), kTunerOk);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(card->frequency, 5108u);

    found = -1;
    EXPECT_EQ(tuner->AutoTune(41, &found), kTunerOk);
    EXPECT_EQ(found, 0);
    // Channel 41 lies at 325.25 MHz, which is 5204 steps of 62.5 kHz.
    EXPECT_EQ(card->frequency, 5204u);  // tuned all the same

    found = -1;
    EXPECT_LT(tuner->AutoTune(500, &found), 0);
    // A channel outside the range still writes 0, so a caller that ignores the error does not read
    // a stale value.
    EXPECT_EQ(found, 0);
    EXPECT_LT(tuner->AutoTune(40, nullptr), 0);
}

}  // namespace
