// Wizard page 3, "Push Sink": the relay server the engine pushes to. Texts handed out are UTF-8.
#pragma once

#include "numberbox.h"

#include <QFrame>

#include <cstdint>
#include <string>

class QLineEdit;

class TPushFrm : public QFrame {
    Q_OBJECT
public:
    explicit TPushFrm(QWidget* parent = nullptr);
    ~TPushFrm() override;

    static constexpr int kDefaultPort = 8088;
    static constexpr int kMaxPort = 10000;
    // The relay host shown before anything is stored.
    static constexpr const char* kDefaultRelayHost = "localhost";

    // The host text as typed.
    std::string GetHost() const;
    int32_t GetPort() const;

    void LoadSettings();
    void SaveSettings();

    QLineEdit* Host = nullptr;
    TNumberBox* Port = nullptr;
};
