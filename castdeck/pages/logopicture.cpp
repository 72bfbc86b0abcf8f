/*
 * Turns a picture file into the logo's 32-bit pixel copy, and that copy into a BMP for the
 * preview. Load checks and decodes the file, and CopyPixels replaces the array with the sizes, key
 * colour and header fields that depend on it. These have to change together, because PreviewBmp
 * sizes its buffer and its copies by them.
 */
#include "logopicture.h"

#include <QImage>
#include <QImageReader>

#include <cstring>
#include <new>

namespace {

#pragma pack(push, 1)
// Without packing, two bytes of padding after type would move size to offset 4 and make the header
// 16 bytes instead of 14.
struct BmpFileHeader {
    char type[2] = {'B', 'M'};
    uint32_t size = 0;
    uint16_t reserved1 = 0;
    uint16_t reserved2 = 0;
    uint32_t offset = 0;
};
#pragma pack(pop)
static_assert(sizeof(BmpFileHeader) == 14);

}  // namespace

CLogoPicture::CLogoPicture() = default;

CLogoPicture::~CLogoPicture() = default;

void CLogoPicture::Load(const QString& path)
{
    // Whatever fails, the logo then holds no picture, so the stream never carries one the page does
    // not name and width and height always describe the copy.
    auto none = [this] {
        delete[] pixels;
        pixels = nullptr;
        width = 0;
        height = 0;
        keyColor = 0;
        status = kNoPicture;
        bitmapInfo.biWidth = 0;
        bitmapInfo.biHeight = 0;
        bitmapInfo.biSizeImage = 0;
    };
    if (path.isEmpty()) {
        none();
        return;
    }
    QImageReader reader(path);
    // The size is known before decoding: a large picture is refused without reading its pixels.
    QSize size = reader.size();
    if (size.isValid() && (size.width() > kMaxSize || size.height() > kMaxSize)) {
        none();
        return;
    }
    QImage image = reader.read();
    // Some formats cannot tell their size before decoding, so the limit is tested again on the
    // decoded picture.
    if (image.isNull() || image.width() > kMaxSize || image.height() > kMaxSize) {
        none();
        return;
    }
    // Brings every source format to one uint32_t a pixel, which the row copies rely on;
    // transparency in the file is lost.
    image = image.convertToFormat(QImage::Format_RGB32);
    if (image.isNull() || !CopyPixels(image.constBits(), image.bytesPerLine(), image.width(), image.height())) {
        none();
        return;
    }
    status = 0;
}

bool CLogoPicture::CopyPixels(const uint8_t* first, qsizetype stride, int pictureWidth, int pictureHeight)
{
    // The old array and sizes go first, so a failed allocation leaves a null pointer with zero
    // sizes.
    delete[] pixels;
    pixels = nullptr;
    width = 0;
    height = 0;
    pixels = new (std::nothrow) uint32_t[std::size_t(pictureWidth) * std::size_t(pictureHeight)];
    if (!pixels)
        return false;
    width = pictureWidth;
    height = pictureHeight;
    for (int row = 0; row < height; ++row)
        std::memcpy(pixels + std::size_t(row) * std::size_t(width), first + qsizetype(row) * stride,
                    std::size_t(width) * 4);
    keyColor = pixels[0];
    bitmapInfo.biWidth = width;
    bitmapInfo.biHeight = height;
    bitmapInfo.biSizeImage = uint32_t(width) * uint32_t(height) * 4;
    return true;
}

QByteArray CLogoPicture::PreviewBmp() const
{
    if (!pixels || width <= 0 || height <= 0)
        return {};
    const qsizetype rowBytes = qsizetype(width) * 4;
    BmpFileHeader file;
    // For a 64 x 64 logo the rows start at 14 + 40 = 54, and the file takes 54 + 256 * 64 = 16438
    // bytes.
    file.offset = sizeof(BmpFileHeader) + sizeof(LogoBitmapInfo);
    file.size = uint32_t(file.offset + rowBytes * height);
    QByteArray bmp(qsizetype(file.size), Qt::Uninitialized);
    char* at = bmp.data();
    std::memcpy(at, &file, sizeof(file));
    std::memcpy(at + sizeof(file), &bitmapInfo, sizeof(bitmapInfo));
    // A positive height stores the bottom row first.
    char* rows = at + file.offset;
    // With height 64, the first stored row is source row 63 and the last is row 0. Rows of 4-byte
    // pixels need no padding.
    for (int row = 0; row < height; ++row)
        std::memcpy(rows + qsizetype(row) * rowBytes, pixels + std::size_t(height - 1 - row) * std::size_t(width),
                    std::size_t(rowBytes));
    return bmp;
}
