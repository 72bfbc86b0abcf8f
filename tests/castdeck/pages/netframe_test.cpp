// The network page: defaults, the enabling rule, the player URL and its settings.
#include "localaddresses.h"
#include "netframe.h"
#include "pagetest.h"

#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

using pagetest::FirstLocalAddress;
using pagetest::PageTest;
using pagetest::SetStored;
using pagetest::Stored;

namespace {

class NetFrame : public PageTest {};

// No settings are loaded here, so these are the values the page is built with. The later load
// tests count on them: a value that could not be read stays at pull, port 8080 and player enabled.
TEST_F(NetFrame, UntouchedPageIsPullWithThePlayerOnTheFirstAddress)
{
    TNetFrm page;
    EXPECT_EQ(page.objectName(), "NetFrame");
    EXPECT_TRUE(page.IsPull());
    EXPECT_FALSE(page.PushButton->isChecked());
    EXPECT_TRUE(page.IsWebServerEnabled());
    EXPECT_EQ(page.GetPlayerPort(), 8080);
    EXPECT_EQ(page.GetPlayerHost(), FirstLocalAddress());
    EXPECT_EQ(page.GetPlayerUrl(), "http://" + FirstLocalAddress() + ":8080/");
    EXPECT_EQ(page.PullButton->text(), "Pull (The streams are pulled by clients from the embedded HTTP server).");
    EXPECT_EQ(page.PushButton->text(), "Push (The encoder push the stream to the Norvane Fanrelay).");
}

// Every IPv4 address of the interfaces once, those others can reach first, loopback last, as the
// interfaces themselves tell (read here on their own).
TEST(LocalAddresses, AreTheInterfacesAddressesWithLoopbackLast)
{
    std::vector<std::string> reachable, loopback;
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(getifaddrs(&interfaces), 0);
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read. IPv6 and link-level entries are passed over as well.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        // Either sign is enough: the interface's loopback flag, or an address that begins with
        // 127. A call to rfind with position 0 tests the beginning of the text only.
        bool isLoopback = (entry->ifa_flags & IFF_LOOPBACK) || std::string(text).rfind("127.", 0) == 0;
        (isLoopback ? loopback : reachable).push_back(text);
    }
    freeifaddrs(interfaces);

    std::vector<std::string> expected;
    // Joins the two lists with the reachable addresses in front and skips one already taken, so an
    // address carried by two interfaces appears once, at its first place.
    for (const std::vector<std::string>* part : {&reachable, &loopback}) {
        for (const std::string& address : *part) {
            if (std::find(expected.begin(), expected.end(), address) == expected.end())
                expected.push_back(address);
        }
    }
    const std::vector<std::string> listed = LocalIPv4Addresses();
    EXPECT_EQ(listed, expected);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), "127.0.0.1");

    QComboBox list;
    FillHostList(&list);
    ASSERT_EQ(list.count(), int(listed.size()));
    // Filling the list also selects its first entry, which is why a page nobody has touched offers
    // the first local address as the player host.
    EXPECT_EQ(list.currentIndex(), 0);
    EXPECT_EQ(list.itemText(0).toStdString(), listed.front());
}

TEST_F(NetFrame, EnabledBoxGatesAddressAndPort)
{
    TNetFrm page;
    // A real mouse click, so the enabling rule is tested through the box's signals. The second
    // click brings both fields back.
    QTest::mouseClick(page.WebServer, Qt::LeftButton);
    EXPECT_FALSE(page.IsWebServerEnabled());
    EXPECT_FALSE(page.Host->isEnabled());
    EXPECT_FALSE(page.Port->isEnabled());
    QTest::mouseClick(page.WebServer, Qt::LeftButton);
    EXPECT_TRUE(page.Host->isEnabled());
    EXPECT_TRUE(page.Port->isEnabled());
}

TEST_F(NetFrame, SaveThenLoadRestoresEveryValue)
{
    {
        TNetFrm page;
        // Mode, port and player box are all set away from their defaults, so a load that did
        // nothing would fail each check below. The host is left alone and saved as the first
        // address.
        page.PushButton->setChecked(true);
        page.Port->setValue(9123);
        page.WebServer->setChecked(false);
        page.SaveSettings();
    }
    // Push is stored as 0, so pull is the non-zero value.
    EXPECT_EQ(Stored("NetworkMode").toInt(), 0);
    EXPECT_EQ(Stored("VidpaneHost").toString().toStdString(), FirstLocalAddress());
    EXPECT_EQ(Stored("VidpanePort").toInt(), 9123);
    EXPECT_EQ(Stored("Vidpane").toInt(), 0);

    TNetFrm page;
    page.LoadSettings();
    EXPECT_FALSE(page.IsPull());
    EXPECT_TRUE(page.PushButton->isChecked());
    EXPECT_EQ(page.GetPlayerPort(), 9123);
    EXPECT_FALSE(page.IsWebServerEnabled());
    EXPECT_FALSE(page.Host->isEnabled());
    EXPECT_FALSE(page.Port->isEnabled());
}

// Partial and odd stores: what a load takes, and where it stops.
TEST_F(NetFrame, LoadStopsAtTheFirstMissingOrBrokenNumber)
{
    struct Case {
        const char* what;
        pagetest::Values stored;
        bool pull;
        int port;
        bool enabled;
    };
    // The load reads the mode, then the port, then the player flag, and gives up at the first
    // number it cannot get; later keys are not applied even when present. With the port missing,
    // the mode 0 is taken but the stored player flag 0 is not, so the player stays enabled. A
    // number out of range does not stop it: 20000 becomes 10000 and the flag after it is still
    // read.
    const Case cases[] = {
        {"nothing stored", {}, true, 8080, true},
        {"mode only", {{"NetworkMode", 0}}, false, 8080, true},
        {"mode not a number", {{"NetworkMode", "push"}, {"VidpanePort", 9000}, {"Vidpane", 0}}, true, 8080, true},
        {"port missing", {{"NetworkMode", 0}, {"Vidpane", 0}}, false, 8080, true},
        {"port clamped", {{"NetworkMode", 1}, {"VidpanePort", 20000}, {"Vidpane", 1}}, true, 10000, true},
        {"player off", {{"NetworkMode", 1}, {"VidpanePort", 81}, {"Vidpane", 0}}, true, 81, false},
        {"any non-zero is true", {{"NetworkMode", 7}, {"VidpanePort", 81}, {"Vidpane", -1}}, true, 81, true},
    };
    for (const Case& c : cases) {
        // Emptied before each case, so that a key from the case before cannot fill the gap the
        // next one is about.
        pagetest::ClearStored();
        SetStored(c.stored);
        TNetFrm page;
        page.LoadSettings();
        SCOPED_TRACE(c.what);
        EXPECT_EQ(page.IsPull(), c.pull);
        // The two buttons must disagree: exactly one is checked, whatever the store held.
        EXPECT_NE(page.PullButton->isChecked(), page.PushButton->isChecked());
        EXPECT_EQ(page.GetPlayerPort(), c.port);
        EXPECT_EQ(page.IsWebServerEnabled(), c.enabled);
        // The load has to apply the enabling rule as well, not just set the box.
        EXPECT_EQ(page.Host->isEnabled(), c.enabled);
    }
}

TEST_F(NetFrame, StoredHostThatIsNoLongerAnAddressKeepsTheFirst)
{
    // Everything else in the store is valid, so only the host can go wrong. The address is one the
    // test machine is assumed not to have; a host that is not in the list must leave the selection
    // on the first entry.
    SetStored({{"NetworkMode", 1}, {"VidpaneHost", "10.254.254.254"}, {"VidpanePort", 8080}, {"Vidpane", 1}});
    TNetFrm page;
    page.LoadSettings();
    EXPECT_EQ(page.GetPlayerHost(), FirstLocalAddress());
}

}  // namespace
