#include "pushframe.h"

#include "numberbox.h"
#include "pagesize.h"
#include "settingsaccess.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

TPushFrm::TPushFrm(QWidget* parent) : QFrame(parent)
{
    setObjectName("PushFrame");
    SizePage(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    auto* line = new QHBoxLayout;
    auto* label1 = new QLabel("flv://", this);
    label1->setObjectName("Label1");
    Host = new QLineEdit(QString::fromUtf8(kDefaultRelayHost), this);
    Host->setObjectName("Host");
    Host->setMinimumWidth(200);
    auto* label2 = new QLabel(":", this);
    label2->setObjectName("Label2");
    Port = new TNumberBox(this, "Port", "Edit2", 0, kMaxPort, 1, kDefaultPort);
    line->addWidget(label1);
    line->addWidget(Host);
    line->addWidget(label2);
    line->addWidget(Port);
    line->addStretch();
    layout->addLayout(line);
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
    if (store.Exists("PushHost"))
        Host->setText(store.ReadText("PushHost"));
    int32_t port = 0;
    if (!store.ReadInt("PushPort", port))
        return;
    Port->setValue(port);
}
