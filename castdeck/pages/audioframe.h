// Wizard page 6, "Audio Stream": codec, channels, sample rate and bandwidth. The page owns the one PCM
// format record that the stream record points to while a stream runs.
#pragma once

#include "streamparams.h"

#include <QFrame>

#include <cstdint>

class QComboBox;

class TAudioFrm : public QFrame {
    Q_OBJECT
public:
    explicit TAudioFrm(QWidget* parent = nullptr);
    ~TAudioFrm() override;

    // 8192 x (DataRate item index + 1), in bits per second.
    int32_t GetBitRate() const;
    // Rebuilds all 18 bytes of the page's format from the lists and hands out its address, valid for
    // the page's life.
    WAVEFORMATEX* GetWaveFormat();
    // Codec item index: 0 MP3, 1 AAC.
    int32_t GetCodec() const;

    void LoadSettings();
    void SaveSettings();

    QComboBox* Codec = nullptr;
    QComboBox* Channels = nullptr;
    QComboBox* SampleRate = nullptr;
    QComboBox* SampleSize = nullptr;
    QComboBox* DataRate = nullptr;

private:
    WAVEFORMATEX waveFormat{};
};
