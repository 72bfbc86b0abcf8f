/*
 * Walks the system's interface list once, sorts each IPv4 address into a reachable or a loopback
 * list without duplicates, and joins the two. FillHostList turns the result into combo box
 * entries.
 */
#include "localaddresses.h"

#include <QComboBox>

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

std::vector<std::string> LocalIPv4Addresses()
{
    // The host name's addresses are no guide on Linux: /etc/hosts maps the name to 127.0.1.1 or
    // 127.0.0.1, which nobody else can reach. The interfaces say which addresses the machine has.
    std::vector<std::string> reachable, loopback;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return reachable;
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &address, text, sizeof text))
            continue;
        const bool local = (entry->ifa_flags & IFF_LOOPBACK) || (ntohl(address.s_addr) >> 24) == 127;
        std::vector<std::string>& into = local ? loopback : reachable;
        if (std::find(into.begin(), into.end(), text) == into.end())
            into.emplace_back(text);
    }
    // The texts are copies by now, so the list can go before they are joined.
    freeifaddrs(interfaces);
    for (std::string& address : loopback) {
        if (std::find(reachable.begin(), reachable.end(), address) == reachable.end())
            reachable.push_back(std::move(address));
    }
    return reachable;
}

void FillHostList(QComboBox* list)
{
    for (const std::string& address : LocalIPv4Addresses())
        list->addItem(QString::fromStdString(address));
    list->setCurrentIndex(list->count() > 0 ? 0 : -1);
}
