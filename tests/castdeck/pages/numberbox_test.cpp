// Every number box of every page: a typed number counts only when it lies within the box's range;
// any other text leaves the last accepted position in force, while typing and once the box is left.
#include "netframe.h"
#include "pagetest.h"
#include "properties.h"
#include "pullframe.h"
#include "pushframe.h"
#include "videoframe.h"

#include <QTest>

#include <functional>
#include <map>
#include <string>

using pagetest::PageTest;

namespace {

struct Box {
    TNumberBox* box;
    std::function<int()> inForce;  // what the page hands out (what Move uses, for the dialog's boxes)
};

struct TypedCase {
    const char* box;
    int minimum, maximum;
    int lastAccepted;
    const char* typed;
    const char* shown;  // while typing: digits stay as typed, anything else is refused
    int inForce;
};

const TypedCase kCases[] = {
    {"capture rate", 1, 30, 5, "45", "45", 5},
    {"capture rate", 1, 30, 5, "12", "12", 12},
    {"capture rate", 1, 30, 5, "0", "0", 5},
    {"capture rate", 1, 30, 5, "", "", 5},
    {"capture rate", 1, 30, 5, "x", "", 5},
    // A minus sign is kept and judged with the number: outside a range without negatives.
    {"capture rate", 1, 30, 5, "-1", "-1", 5},
    {"capture rate", 1, 30, 5, "-", "-", 5},
    {"key frame rate", 16, 960, 16, "100", "100", 100},  // typed values need not follow the arrows' step of 16
    {"key frame rate", 16, 960, 32, "2000", "2000", 32},
    {"key frame rate", 16, 960, 32, "8", "8", 32},
    {"key frame rate", 16, 960, 32, "-16", "-16", 32},
    {"player port", 0, 10000, 8080, "18080", "18080", 8080},
    {"player port", 0, 10000, 8080, "9000", "9000", 9000},
    {"player port", 0, 10000, 8080, "-1", "-1", 8080},
    {"pull port", 0, 65535, 8000, "70000", "70000", 8000},
    {"pull port", 0, 65535, 8000, "8080", "8080", 8080},
    {"pull port", 0, 65535, 8000, "-1", "-1", 8000},
    {"push port", 0, 10000, 8088, "10001", "10001", 8088},
    {"push port", 0, 10000, 8088, "8080", "8080", 8080},
    {"push port", 0, 10000, 8088, "-8088", "-8088", 8088},
    {"window left", -32768, 32767, 0, "-120", "-120", -120},
    {"window top", -32768, 32767, 10, "-40000", "-40000", 10},
    {"window width", -32768, 32767, 640, "40000", "40000", 640},
    {"window height", -32768, 32767, 480, "-", "-", 480},
};

class NumberBoxes : public PageTest {
protected:
    TNetFrm network;
    TPullFrm pull;
    TPushFrm push;
    TVideoFrm video;
    TPropertiesForm properties;
    const std::map<std::string, Box> boxes{
        {"capture rate", {video.FrameRate, [this] { return video.GetFrameRate(); }}},
        {"key frame rate", {video.KeyFrame, [this] { return video.GetKeyFrameInterval(); }}},
        {"player port", {network.Port, [this] { return network.GetPlayerPort(); }}},
        {"pull port", {pull.Port, [this] { return pull.GetPort(); }}},
        {"push port", {push.Port, [this] { return push.GetPort(); }}},
        {"window left", {properties.Left, [this] { return properties.Left->Position(); }}},
        {"window top", {properties.Top, [this] { return properties.Top->Position(); }}},
        {"window width", {properties.Right, [this] { return properties.Right->Position(); }}},
        {"window height", {properties.Bottom, [this] { return properties.Bottom->Position(); }}},
    };
};

TEST_F(NumberBoxes, TypedTextCountsOnlyAsANumberWithinTheRange)
{
    for (const TypedCase& c : kCases) {
        SCOPED_TRACE(std::string(c.box) + " typed \"" + c.typed + "\"");
        const Box& b = boxes.at(c.box);
        EXPECT_EQ(b.box->minimum(), c.minimum);
        EXPECT_EQ(b.box->maximum(), c.maximum);
        b.box->setValue(c.lastAccepted);
        b.box->selectAll();
        QTest::keyClick(b.box, Qt::Key_Delete);
        QTest::keyClicks(b.box, c.typed);
        // Still in the box: the whole text is shown as typed, and only a number within the range counts.
        EXPECT_EQ(b.box->text(), QString::fromLatin1(c.shown));
        EXPECT_EQ(b.inForce(), c.inForce);
        // Done with it (Return): the box shows the position in force, and that is what is handed out.
        QTest::keyClick(b.box, Qt::Key_Return);
        EXPECT_EQ(b.inForce(), c.inForce);
        EXPECT_EQ(b.box->value(), c.inForce);
        EXPECT_EQ(b.box->text(), QString::number(c.inForce));
    }
}

// What a save writes is the position in force, and the box shows it from then on, even while the text
// typed is still in it.
TEST_F(NumberBoxes, SaveWritesThePositionInForceAndTheBoxShowsIt)
{
    struct SaveCase {
        const char* box;
        const char* typed;
        const char* stored;
        int written;
    };
    const SaveCase cases[] = {
        {"capture rate", "45", "VideoFrameRate", 5},
        {"capture rate", "-1", "VideoFrameRate", 5},
        {"capture rate", "12", "VideoFrameRate", 12},
        {"key frame rate", "-16", "KeyFrameRate", 16},
        {"player port", "18080", "VidpanePort", 8080},
        {"player port", "-1", "VidpanePort", 8080},
        {"pull port", "8081", "PullPort", 8081},
        {"push port", "10001", "PushPort", 8088},
    };
    const std::map<std::string, std::function<void()>> saves{
        {"capture rate", [this] { video.SaveSettings(); }},
        {"key frame rate", [this] { video.SaveSettings(); }},
        {"player port", [this] { network.SaveSettings(); }},
        {"pull port", [this] { pull.SaveSettings(); }},
        {"push port", [this] { push.SaveSettings(); }},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(std::string(c.box) + " typed \"" + c.typed + "\"");
        TNumberBox* box = boxes.at(c.box).box;
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(box, c.typed);
        ASSERT_EQ(box->text(), QString::fromLatin1(c.typed));
        saves.at(c.box)();
        EXPECT_EQ(pagetest::Stored(c.stored).toInt(), c.written);
        EXPECT_EQ(box->text().toStdString(), std::to_string(c.written));
        EXPECT_EQ(boxes.at(c.box).inForce(), c.written);
    }
}

}  // namespace
