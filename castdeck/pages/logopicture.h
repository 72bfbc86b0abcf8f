// Loading the logo picture into the engine's CLogo: at most 64 x 64 pixels, a 32-bit copy top row
// first, the top-left pixel as the key colour, and the header of the preview picture.
#pragma once

#include "logo.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// The preview picture's header, laid out as a BMP's 40-byte BITMAPINFOHEADER.
#pragma pack(push, 1)
struct LogoBitmapInfo {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 32;
    uint32_t biCompression = 0;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};
#pragma pack(pop)
static_assert(sizeof(LogoBitmapInfo) == 40);

class CLogoPicture : public CLogo {
public:
    CLogoPicture();
    ~CLogoPicture() override;

    // Loads a picture; the outcome is in status (0: usable).
    void Load(const QString& path);
    void SetPosition(int corner) { position = corner; }

    // The preview as a BMP file: 14-byte file header, bitmapInfo, rows bottom row first. Empty when
    // there are no pixels.
    QByteArray PreviewBmp() const;

    LogoBitmapInfo bitmapInfo;

private:
    // Copies rows of width x 4 bytes from first, stride bytes apart (negative for bottom-up
    // pictures), top row first; false when the copy cannot be allocated.
    bool CopyPixels(const uint8_t* first, qsizetype stride, int pictureWidth, int pictureHeight);
};
