// Wizard page 4, "Capture": whether the stream carries video and audio, the source of each, and the
// master stream. Source texts are handed out as UTF-8, "?" for an empty one; the program converts
// them to the record's UTF-16.
#pragma once

#include "streamparams.h"

#include <QFrame>

#include <string>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableWidget;
class TPropertiesForm;

class TStreamFrm : public QFrame {
    Q_OBJECT
public:
    explicit TStreamFrm(QWidget* parent = nullptr);
    ~TStreamFrm() override;

    // The camera list file, read from the current directory.
    static constexpr const char* kCameraFile = "cameras.txt";
    // One camera entry holds at most this many characters; a longer line gives several entries.
    static constexpr int kCameraPieceChars = 8191;

    bool HasVideo() const;
    bool HasAudio() const;
    // Master item index: 0 "(none)", 1 "audio", -1 when nothing is selected.
    int GetMasterStream() const;
    // 0 when Video is off or no radio is selected, else 1..6 (V1..V6).
    int GetVideoKind() const;
    // 0 when Audio is off or no radio is selected, else 1..2 (A1, A2).
    int GetAudioKind() const;
    void SetVideoKind(int kind);
    void SetAudioKind(int kind);

    std::string GetVideoDevice() const;
    std::string GetUrl() const;
    std::string GetPicture() const;
    std::string GetMedia() const;
    std::string GetCamera() const;
    std::string GetAudioDevice() const;
    std::string GetAudioMedia() const;
    // The window of the selected row of the window list; 0 for the desktop row or no selection.
    WindowHandle SelectedWindow() const;

    void LoadSettings();
    void SaveSettings();

    void FillDeviceLists();
    void LoadCameraList();

    // The one properties dialog, a child of this page.
    TPropertiesForm* PropertiesForm = nullptr;

    QTabWidget* PageControl = nullptr;
    QCheckBox* Video = nullptr;
    QCheckBox* Audio = nullptr;
    QComboBox* Master = nullptr;
    QRadioButton* V1 = nullptr;
    QRadioButton* V2 = nullptr;
    QRadioButton* V3 = nullptr;
    QRadioButton* V4 = nullptr;
    QRadioButton* V5 = nullptr;
    QRadioButton* V6 = nullptr;
    QComboBox* VideoSources = nullptr;
    QLineEdit* Url = nullptr;
    QPushButton* UrlButton = nullptr;
    QLineEdit* Picture = nullptr;
    QPushButton* PictButton = nullptr;
    QLineEdit* Media = nullptr;
    QPushButton* MediaButton = nullptr;
    QComboBox* Camera = nullptr;
    QTableWidget* WindowsList = nullptr;
    QRadioButton* A1 = nullptr;
    QRadioButton* A2 = nullptr;
    QComboBox* AudioSources = nullptr;
    QLineEdit* AudioMedia = nullptr;
    QPushButton* AudioButton = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QFileDialog* OpenDialog = nullptr;
    QFileDialog* OpenPictureDialog = nullptr;
    QFileDialog* OpenMediaDialog = nullptr;
    QFileDialog* OpenAudioDialog = nullptr;

public slots:
    void VideoClick();
    void AudioClick();
    void OnBrowse();
    void OnPicture();
    void OnMedia();
    void AudioButtonClick();
    // The window list's menu.
    void OnRefresh();
    void OnProperties();
    void OnFlash();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The page control's three tabs.
    void BuildStreamsTab();
    void BuildVideoTab();
    void BuildAudioTab();
    void Browse(QFileDialog* dialog, QLineEdit* into);

    QWidget* videoTab_ = nullptr;
    QWidget* audioTab_ = nullptr;
};
