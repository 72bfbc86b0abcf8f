/*
 * Builds the page on which the user picks the address, port and viewer limit of the HTTP server,
 * and hands these choices out as plain values. The constructor creates the controls and then fills
 * the address list; the getters read the controls afresh at each call, and only the URL text is
 * kept. SaveSettings and LoadSettings use the same three keys in the same order, and both stop at
 * the first one that fails.
 */
#include "pullframe.h"

#include "hostportrow.h"
#include "localaddresses.h"
#include "numberbox.h"
#include "pagesize.h"
#include "settingsaccess.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {
// The items of Connections must stay multiples of this, because GetMaxClients works from the
// index: "75" is item 3 and gives 3 x 25.
constexpr int kClientsPerItem = 25;
}

TPullFrm::TPullFrm(QWidget* parent) : QFrame(parent)
{
    setObjectName("PullFrame");
    SizePage(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    Host = new QComboBox(this);
    Host->setObjectName("Host");
    Host->setMinimumWidth(160);
    Port = new TNumberBox(this, "Port", "Edit1", 0, kMaxPort, 1, kDefaultPort);
    AddHostPortRow(layout, this, "http://", Host, Port);

    auto* limit = new QHBoxLayout;
    auto* label3 = new QLabel("Connections:", this);
    label3->setObjectName("Label3");
    Connections = new QComboBox(this);
    Connections->setObjectName("Connections");
    Connections->setToolTip("Maximum number of simultaneous connections.");
    Connections->addItems({"Unlimited", "25", "50", "75", "100"});
    Connections->setCurrentIndex(0);
    limit->addWidget(label3);
    limit->addWidget(Connections);
    limit->addStretch();
    layout->addLayout(limit);
    layout->addStretch();

    FillHostList();
}

TPullFrm::~TPullFrm() = default;

// The leading :: picks the free function; without it the method would call itself.
void TPullFrm::FillHostList() { ::FillHostList(Host); }

std::string TPullFrm::GetHost() const
{
    return Host->currentIndex() >= 0 ? Host->currentText().toStdString() : std::string();
}

int32_t TPullFrm::GetPort() const { return Port->Position(); }

int32_t TPullFrm::GetMaxClients() const
{
    // A list left without a selection (a stored index outside it) counts as "Unlimited".
    int index = Connections->currentIndex();
    return index > 0 ? index * kClientsPerItem : 0;
}

const std::string& TPullFrm::GetStreamUrl()
{
    streamUrlText =
        "http://" + GetHost() + ":" + std::to_string(static_cast<unsigned>(Port->Position())) + "/stream.flv";
    return streamUrlText;
}

void TPullFrm::SaveSettings()
{
    CSettingsAccess store;
    if (!store.WriteInt("PullHost", Host->currentIndex()))
        return;
    if (!store.WriteInt("PullPort", Port->Settle()))
        return;
    store.WriteInt("MaxConnections", Connections->currentIndex());
}

void TPullFrm::LoadSettings()
{
    CSettingsAccess store;
    int32_t value = 0;
    if (!store.ReadInt("PullHost", value))
        return;
    // The address is stored as a list position, so one outside the current list clears the
    // selection, and GetHost then returns an empty text.
    Host->setCurrentIndex(value >= 0 && value < Host->count() ? value : -1);
    if (!store.ReadInt("PullPort", value))
        return;
    Port->setValue(value);
    if (!store.ReadInt("MaxConnections", value))
        return;
    Connections->setCurrentIndex(value >= 0 && value < Connections->count() ? value : -1);
}
