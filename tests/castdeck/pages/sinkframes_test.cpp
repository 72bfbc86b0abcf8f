// The pull and push sink pages: defaults, the connection limit, the stream URL, typed ports and the
// settings.
#include "localaddresses.h"
#include "pagetest.h"
#include "pullframe.h"
#include "pushframe.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

using pagetest::FirstLocalAddress;
using pagetest::PageTest;
using pagetest::SetStored;
using pagetest::Stored;

namespace {

class SinkPages : public PageTest {};

TEST_F(SinkPages, UntouchedPullPageListensOnTheFirstAddressWithoutLimit)
{
    TPullFrm page;
    EXPECT_EQ(page.objectName(), "PullFrame");
    EXPECT_EQ(page.GetHost(), FirstLocalAddress());
    EXPECT_EQ(page.GetPort(), 8000);
    EXPECT_EQ(page.GetMaxClients(), 0);
    EXPECT_EQ(page.Connections->currentText(), "Unlimited");
    EXPECT_EQ(page.GetStreamUrl(), "http://" + FirstLocalAddress() + ":8000/stream.flv");
    EXPECT_EQ(page.Connections->toolTip(), "Maximum number of simultaneous connections.");
}

TEST_F(SinkPages, ConnectionItemsGiveMultiplesOf25)
{
    TPullFrm page;
    const std::pair<const char*, int> cases[] = {{"Unlimited", 0}, {"25", 25}, {"50", 50}, {"75", 75}, {"100", 100}};
    for (const auto& [item, clients] : cases) {
        page.Connections->setCurrentText(item);
        EXPECT_EQ(page.GetMaxClients(), clients) << item;
    }
}

TEST_F(SinkPages, StoredHostIndexBeyondTheListLeavesNoHost)
{
    // The host and the limit are stored as list positions, not as texts. Position 57 is meant to
    // lie past any address list, and 9 lies past the five limit items (0 to 4), so both lists end
    // up without a selection while the port is still taken.
    SetStored({{"PullHost", 57}, {"PullPort", 8001}, {"MaxConnections", 9}});
    TPullFrm page;
    page.LoadSettings();
    EXPECT_EQ(page.GetHost(), "");
    EXPECT_EQ(page.GetStreamUrl(), "http://:8001/stream.flv");
    // A limit list without a selection counts as no limit.
    EXPECT_EQ(page.Connections->currentIndex(), -1);
    EXPECT_EQ(page.GetMaxClients(), 0);
}

TEST_F(SinkPages, PullSettingsRoundTripAndPartialLoads)
{
    {
        TPullFrm page;
        page.Port->setValue(8123);
        page.Connections->setCurrentIndex(4);
        page.SaveSettings();
    }
    EXPECT_EQ(Stored("PullHost").toInt(), 0);
    EXPECT_EQ(Stored("PullPort").toInt(), 8123);
    // The position is stored, not the limit itself: item 4 is "100", so the next page reads 4 back
    // and hands out 4 * 25 = 100.
    EXPECT_EQ(Stored("MaxConnections").toInt(), 4);
    {
        TPullFrm page;
        page.LoadSettings();
        EXPECT_EQ(page.GetPort(), 8123);
        EXPECT_EQ(page.GetMaxClients(), 100);
    }
    // A missing port ends the load: the limit after it is not read.
    pagetest::ClearStored();
    // Had the load gone on past the missing PullPort, MaxConnections 2 would select "50" and
    // GetMaxClients would give 50 instead of 0.
    SetStored({{"PullHost", 0}, {"MaxConnections", 2}});
    TPullFrm page;
    page.LoadSettings();
    EXPECT_EQ(page.GetPort(), 8000);
    EXPECT_EQ(page.GetMaxClients(), 0);
}

TEST_F(SinkPages, PushPageDefaultsAndItsHostText)
{
    {
        TPushFrm page;
        EXPECT_EQ(page.objectName(), "PushFrame");
        EXPECT_EQ(page.GetHost(), TPushFrm::kDefaultRelayHost);
        EXPECT_EQ(page.GetPort(), 8088);
        page.LoadSettings();  // nothing stored: the default host stays
        EXPECT_EQ(page.GetHost(), TPushFrm::kDefaultRelayHost);
    }
    struct Case {
        const char* what;
        pagetest::Values stored;
        std::string host;
        int port;
    };
    // A missing PushHost keeps the default, but a stored empty one replaces it. A numeric port out
    // of range is pulled to the nearest bound, 99999 to 10000, while text that is no number leaves
    // 8088 in place.
    const Case cases[] = {
        {"stored empty host empties the box", {{"PushHost", ""}, {"PushPort", 9001}}, "", 9001},
        {"host without port", {{"PushHost", "relay.example"}}, "relay.example", 8088},
        {"port clamped", {{"PushHost", "r"}, {"PushPort", 99999}}, "r", 10000},
        {"port not a number", {{"PushHost", "r"}, {"PushPort", "x"}}, "r", 8088},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp clears the store once per test, not per case. Without this, port 9001 of the first
        // case would still be there for the second, which stores no port and expects 8088.
        pagetest::ClearStored();
        SetStored(c.stored);
        TPushFrm page;
        page.LoadSettings();
        EXPECT_EQ(page.GetHost(), c.host);
        EXPECT_EQ(page.GetPort(), c.port);
    }
}

TEST_F(SinkPages, PushSettingsRoundTrip)
{
    {
        TPushFrm page;
        page.Host->setText("relay.lan");
        page.Port->setValue(7777);
        page.SaveSettings();
    }
    TPushFrm page;
    // Puts a text in the box that is neither the default nor the saved one, so the check below
    // shows that loading overwrites what the box holds.
    page.Host->setText("other");
    page.LoadSettings();
    EXPECT_EQ(page.GetHost(), "relay.lan");
    EXPECT_EQ(page.GetPort(), 7777);
}

}  // namespace
