/*
 * Builds the network page and hands its choices out as plain values. The web server tick decides
 * whether address and port can be edited; OnWebServer applies it at construction, on each toggle
 * and at the end of a full load. The settings are written and read in one fixed order: a failed
 * write ends the saving, while a load carries on when the stored host is no longer in the list.
 */
#include "netframe.h"

#include "hostportrow.h"
#include "localaddresses.h"
#include "numberbox.h"
#include "pagesize.h"
#include "settingsaccess.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QVBoxLayout>

TNetFrm::TNetFrm(QWidget* parent) : QFrame(parent)
{
    setObjectName("NetFrame");
    SizePage(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 16, 24, 16);

    PullButton = new QRadioButton("Pull (The streams are pulled by clients from the embedded HTTP server).", this);
    PullButton->setObjectName("PullButton");
    PushButton = new QRadioButton("Push (The encoder push the stream to the Norvane Fanrelay).", this);
    PushButton->setObjectName("PushButton");
    auto* group = new QButtonGroup(this);
    group->addButton(PullButton);
    group->addButton(PushButton);
    PullButton->setChecked(true);
    layout->addWidget(PullButton);
    layout->addWidget(PushButton);

    GroupBox1 = new QGroupBox(" Embedded Vidpane:  ", this);
    GroupBox1->setObjectName("GroupBox1");
    QFont bold = GroupBox1->font();
    bold.setBold(true);
    GroupBox1->setFont(bold);
    auto* box = new QVBoxLayout(GroupBox1);
    Host = new QComboBox(GroupBox1);
    Host->setObjectName("Host");
    Host->setMinimumWidth(160);
    Port = new TNumberBox(GroupBox1, "Port", "Edit1", 0, kMaxPlayerPort, 1, kDefaultPlayerPort);
    QHBoxLayout* line = AddHostPortRow(box, GroupBox1, "http://", Host, Port);
    // Only the group's caption is bold.
    QFont normal = Host->font();
    normal.setBold(false);
    // The children would otherwise take the bold font from the group box, so each widget on the
    // line is given the normal one.
    for (int i = 0; i < line->count(); ++i) {
        // The stretch at the end of the line is an item without a widget, hence the test.
        if (QWidget* w = line->itemAt(i)->widget())
            w->setFont(normal);
    }
    WebServer = new QCheckBox("Enabled", GroupBox1);
    WebServer->setObjectName("WebServer");
    WebServer->setFont(normal);
    WebServer->setChecked(true);
    box->addWidget(WebServer);
    layout->addWidget(GroupBox1);
    layout->addStretch();

    // A click and any change of state (a load included) keep the address and port in step.
    connect(WebServer, &QCheckBox::toggled, this, &TNetFrm::OnWebServer);
    FillHostList();
    // The box was ticked before its signal was connected, so the first state is applied by hand.
    OnWebServer();
}

TNetFrm::~TNetFrm() = default;

// The leading :: selects the free function; without it the name would mean this member, which
// takes no list.
void TNetFrm::FillHostList() { ::FillHostList(Host); }

bool TNetFrm::IsPull() const { return PullButton->isChecked(); }

const std::string& TNetFrm::GetPlayerHost()
{
    playerHostText = Host->currentIndex() >= 0 ? Host->currentText().toStdString() : std::string();
    return playerHostText;
}

// Position judges the text as it stands and leaves the box alone, so a valid number still being
// typed already counts. SaveSettings uses Settle instead, which also commits it.
int32_t TNetFrm::GetPlayerPort() const { return Port->Position(); }

bool TNetFrm::IsWebServerEnabled() const { return WebServer->isChecked(); }

const std::string& TNetFrm::GetPlayerUrl()
{
    std::string host = Host->currentIndex() >= 0 ? Host->currentText().toStdString() : std::string();
    // The port lies between 0 and 10000, so the cast to unsigned changes nothing.
    playerUrlText = "http://" + host + ":" + std::to_string(static_cast<unsigned>(Port->Position())) + "/";
    return playerUrlText;
}

void TNetFrm::OnWebServer()
{
    bool on = WebServer->isChecked();
    Host->setEnabled(on);
    Port->setEnabled(on);
}

void TNetFrm::SaveSettings()
{
    CSettingsAccess store;
    if (!store.WriteBool("NetworkMode", PullButton->isChecked()))
        return;
    if (!store.WriteText("VidpaneHost", Host->currentIndex() >= 0 ? Host->currentText() : QString()))
        return;
    if (!store.WriteInt("VidpanePort", Port->Settle()))
        return;
    store.WriteBool("Vidpane", WebServer->isChecked());
}

void TNetFrm::LoadSettings()
{
    CSettingsAccess store;
    bool pull = true;
    if (!store.ReadBool("NetworkMode", pull))
        return;
    PullButton->setChecked(pull);
    // Needed for push mode: the checked button of an exclusive group cannot be unchecked, so
    // PullButton is cleared only when PushButton gets checked.
    PushButton->setChecked(!pull);

    if (store.Exists("VidpaneHost")) {
        // The machine's addresses may have changed since the store. findText then gives -1, and
        // the present selection stays.
        int index = Host->findText(store.ReadText("VidpaneHost"), Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0)
            Host->setCurrentIndex(index);
    }

    int32_t port = 0;
    if (!store.ReadInt("VidpanePort", port))
        return;
    // With the range 0 to 10000, a stored 70000 becomes 10000.
    Port->setValue(port);  // brought into the box's range

    bool enabled = true;
    if (!store.ReadBool("Vidpane", enabled))
        return;
    WebServer->setChecked(enabled);
    // The toggled signal comes only when the tick changes; this call covers a load that leaves it
    // as it was.
    OnWebServer();
}
