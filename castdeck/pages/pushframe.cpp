/*
 * Builds the page for the relay's host and port, hands both out from the controls, and keeps them
 * in the settings, where a failed host write also skips the port.
 */
#include "pushframe.h"

#include "hostportrow.h"
#include "numberbox.h"
#include "pagesize.h"
#include "settingsaccess.h"

#include <QLineEdit>
#include <QVBoxLayout>

TPushFrm::TPushFrm(QWidget* parent) : QFrame(parent)
{
    setObjectName("PushFrame");
    SizePage(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    Host = new QLineEdit(QString::fromUtf8(kDefaultRelayHost), this);
    Host->setObjectName("Host");
    Host->setMinimumWidth(200);
    Port = new TNumberBox(this, "Port", "Edit2", 0, kMaxPort, 1, kDefaultPort);
    AddHostPortRow(layout, this, "flv://", Host, Port);
    layout->addStretch();
}

TPushFrm::~TPushFrm() = default;

std::string TPushFrm::GetHost() const { return Host->text().toStdString(); }

int32_t TPushFrm::GetPort() const { return Port->Position(); }

void TPushFrm::SaveSettings()
{
    CSettingsAccess store;
    if (!store.WriteText("PushHost", Host->text()))
        return;
    store.WriteInt("PushPort", Port->Settle());
}

void TPushFrm::LoadSettings()
{
    CSettingsAccess store;
    // The test keeps the text already in the box when no host is stored. A missing host does not
    // stop the port from being read; a missing port leaves its box unchanged.
    if (store.Exists("PushHost"))
        Host->setText(store.ReadText("PushHost"));
    int32_t port = 0;
    if (!store.ReadInt("PushPort", port))
        return;
    Port->setValue(port);
}
