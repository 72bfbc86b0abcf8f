// Wizard page 7, "Logo": the picture laid over every frame, its corner and its drawing mode.
#pragma once

#include "logopicture.h"

#include <QFrame>

class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class TLogoFrm : public QFrame {
    Q_OBJECT
public:
    explicit TLogoFrm(QWidget* parent = nullptr);
    ~TLogoFrm() override;

    // Reloads the picture named on the page, sets corner and mode; the address stays valid for the
    // page's life.
    CLogo* GetLogo();
    // 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
    int GetPosition() const;
    void SetPosition(int corner);

    void LoadSettings();
    void SaveSettings();

    // Shows the logo's pixels (as its BMP preview) in Image; nothing without pixels.
    void ShowLogoPreview();

    CLogoPicture logo;

    QLabel* Image = nullptr;
    QRadioButton* Opaque = nullptr;
    QRadioButton* Transparent = nullptr;
    QRadioButton* TopLeft = nullptr;
    QRadioButton* TopRight = nullptr;
    QRadioButton* BottomLeft = nullptr;
    QRadioButton* BottomRight = nullptr;
    QLineEdit* LogoFile = nullptr;
    QPushButton* LogoButton = nullptr;
    QFileDialog* OpenPictureDialog = nullptr;

public slots:
    void LogoButtonClick();
    void TransparentClick();
    void LogoFileExit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The preview shown with or without its key colour.
    void ApplyTransparency();
    QByteArray previewBmp_;
};
