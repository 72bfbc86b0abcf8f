// Wizard page 2, "Pull Sink": where the engine's own HTTP server listens and how many viewers it
// takes. Texts handed out are UTF-8.
#pragma once

#include "numberbox.h"

#include <QFrame>

#include <cstdint>
#include <string>

class QComboBox;

class TPullFrm : public QFrame {
    Q_OBJECT
public:
    explicit TPullFrm(QWidget* parent = nullptr);
    ~TPullFrm() override;

    // Ports below 1024 need privileges a desktop user lacks on Linux, so the whole port range is
    // offered and the default is an unprivileged port.
    static constexpr int kDefaultPort = 8000;
    static constexpr int kMaxPort = 65535;

    // The selected address; empty when none is selected.
    std::string GetHost() const;
    int32_t GetPort() const;
    // Connections item index x 25; 0 means no limit.
    int32_t GetMaxClients() const;
    // "http://host:port/stream.flv", kept in streamUrlText until the next call.
    const std::string& GetStreamUrl();

    void LoadSettings();
    void SaveSettings();

    void FillHostList();

    QComboBox* Host = nullptr;
    TNumberBox* Port = nullptr;
    QComboBox* Connections = nullptr;

private:
    std::string streamUrlText;
};
