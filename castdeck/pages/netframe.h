// Wizard page 1, "Network": pull or push, and the embedded player web server's address and port.
// Texts handed out are UTF-8.
#pragma once

#include "numberbox.h"

#include <QFrame>

#include <cstdint>
#include <string>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QRadioButton;

class TNetFrm : public QFrame {
    Q_OBJECT
public:
    explicit TNetFrm(QWidget* parent = nullptr);
    ~TNetFrm() override;

    static constexpr int kDefaultPlayerPort = 8080;
    static constexpr int kMaxPlayerPort = 10000;

    bool IsPull() const;
    // The selected address (empty when none), kept in playerHostText until the next call.
    const std::string& GetPlayerHost();
    int32_t GetPlayerPort() const;
    bool IsWebServerEnabled() const;
    // "http://host:port/", kept in playerUrlText until the next call.
    const std::string& GetPlayerUrl();

    void LoadSettings();
    void SaveSettings();

    // The host list from the resolver; called once by the constructor.
    void FillHostList();

    QRadioButton* PullButton = nullptr;
    QRadioButton* PushButton = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QComboBox* Host = nullptr;
    TNumberBox* Port = nullptr;
    QCheckBox* WebServer = nullptr;

public slots:
    // Enables the address and port exactly while the web server is ticked.
    void OnWebServer();

private:
    std::string playerUrlText;
    std::string playerHostText;
};
