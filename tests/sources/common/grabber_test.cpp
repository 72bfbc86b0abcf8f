// The sound grabber hands each buffer on once its last sample is due on the pipeline's clock, as a
// capture device hands sound on once made: the engine takes every source's block the same way.
#include "gstgrabber.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace {

class HandOverTimes : public CCallback {
public:
    int BufferCB(double, uint8_t*, long length) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        atUs.push_back(MonotonicUs());
        bytes.push_back(length);
        return 0;
    }
    std::vector<int64_t> Times()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return atUs;
    }

    std::vector<int64_t> atUs;
    std::vector<long> bytes;

private:
    std::mutex lock_;
};

}  // namespace

TEST(SoundGrabber, HandsEachBufferOnOnceItsLastSampleIsDue)
{
    ASSERT_TRUE(GstStartFramework());
    HandOverTimes times;
    GstResult result;
    std::unique_ptr<CGstGrabber> grabber = CGstGrabber::Create(GstMedia::kAudio, &times, result);
    ASSERT_TRUE(grabber) << result.text;
    // Six buffers of 100 ms at 44.1 kHz stereo.
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("audiotestsrc", nullptr);
    ASSERT_TRUE(pipeline && source);
    g_object_set(source, "num-buffers", 6, "samplesperbuffer", 4410, nullptr);
    GstCaps* caps = gst_caps_from_string("audio/x-raw,format=S16LE,rate=44100,channels=2,layout=interleaved");
    GstElement* bin = grabber->Element();
    gst_bin_add_many(GST_BIN(pipeline), source, bin, nullptr);
    ASSERT_TRUE(gst_element_link_filtered(source, bin, caps));
    gst_caps_unref(caps);
    grabber->Arm();
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS);
    if (end)
        gst_message_unref(end);
    gst_object_unref(bus);
    // The pipeline's clock is the monotonic one; its running time counts from the base time.
    const int64_t baseUs = int64_t(gst_element_get_base_time(pipeline) / 1000);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    grabber.reset();

    std::vector<int64_t> atUs = times.Times();
    ASSERT_EQ(atUs.size(), 6u);
    for (size_t n = 0; n < atUs.size(); ++n)
        EXPECT_GE(atUs[n] - baseUs, int64_t(n + 1) * 100000 - 1000) << "buffer " << n;
}
