// Wizard page 5, "Video Stream": codec, frame size, capture rate, bandwidth, key-frame interval and
// quality.
#pragma once

#include "numberbox.h"
#include "streamparams.h"

#include <QFrame>

#include <cstdint>

class QComboBox;
class QLabel;
class QSlider;

struct TFrameSize {
    int32_t width = 0;
    int32_t height = 0;
};

class TVideoFrm : public QFrame {
    Q_OBJECT
public:
    explicit TVideoFrm(QWidget* parent = nullptr);
    ~TVideoFrm() override;

    static constexpr int kQualityMax = 32767;

    // Codec item index: 0 H.263, 1 AVC.
    int32_t GetCodec() const;
    // From the frame-size table; an index outside it hands out the last size (zero at first).
    TFrameSize GetFrameSize();
    // Left, top, width, height inside the 352 x 288 preview; kept like the frame size.
    StreamRect GetPreviewRect();
    int32_t GetFrameRate() const;
    // 16384 << DataRate item index, in bits per second.
    int32_t GetBitRate() const;
    int32_t GetKeyFrameInterval() const;
    // Slider maximum - position + 1: 1 is the best.
    int32_t GetQuality() const;

    void LoadSettings();
    void SaveSettings();

    QComboBox* Codec = nullptr;
    QComboBox* Format = nullptr;
    TNumberBox* FrameRate = nullptr;
    QComboBox* DataRate = nullptr;
    TNumberBox* KeyFrame = nullptr;
    QSlider* Quality = nullptr;
    QLabel* Q = nullptr;

public slots:
    // The label under the slider names its position: "Low", "Medium" or "High".
    void QualityChange();

private:
    StreamRect lastPreviewRect{};
    int32_t lastFrameWidth = 0;
    int32_t lastFrameHeight = 0;
};
