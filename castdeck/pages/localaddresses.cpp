#include "localaddresses.h"

#include <QComboBox>

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

std::vector<std::string> LocalIPv4Addresses()
{
    std::vector<std::string> addresses;
    char name[260] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return addresses;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
        return addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr)
            continue;
        const auto* bytes =
            reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
        std::string text = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(std::move(text));
    }
    freeaddrinfo(found);
    return addresses;
}

void FillHostList(QComboBox* list)
{
    for (const std::string& address : LocalIPv4Addresses())
        list->addItem(QString::fromStdString(address));
    list->setCurrentIndex(list->count() > 0 ? 0 : -1);
}
