/*
 * Decodes one still picture on the opening thread, turns it into a bottom-up B, G, R frame, and
 * hands that same frame to the engine on each turn of a paced worker. The constructor does all the
 * loading, so the frame, its size and loadStatus are settled before Start lets the thread read
 * them. The record's status then tells the transmitter whether to start the worker at all.
 */
#include "picture.h"

#include "platform/errortext.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <new>
#include <string>

namespace {

const char16_t kTooBig[] = u"The picture is too big.";
const char16_t kCannotFetch[] = u"Cannot fetch bitmap.";
const char16_t kCannotLoad[] = u"Cannot load the picture.";

struct PixbufUnref {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};

}  // namespace

CGdiP::CGdiP(StreamParams* record) : params(record)
{
    // Stays 0 unless Load succeeds, so its early failures need not store anything.
    StoreShared(params->status, 0);
    Load();
}

CGdiP::~CGdiP()
{
    // The thread reads the frame: it ends before the frame goes.
    StopAndJoin();
}

void CGdiP::Load()
{
    std::u16string name(params->videoSourceName,
                        std::char_traits<char16_t>::length(params->videoSourceName));
    const std::string path = Utf16ToUtf8(name);
    // The 64-bit parameters keep the product from overflowing an int. 800 x 600 gives exactly
    // 1440000 and passes; 801 x 600 gives 1441800 and is refused.
    auto tooBig = [](int64_t w, int64_t h) { return w * h * 3 > kMaxPictureBytes; };

    // The size from the file's header first: a small file can describe a picture of gigabytes, and
    // one that is too big is refused before any of it is decoded.
    int headerWidth = 0, headerHeight = 0;
    std::unique_ptr<GdkPixbuf, PixbufUnref> picture;
    if (gdk_pixbuf_get_file_info(path.c_str(), &headerWidth, &headerHeight) && tooBig(headerWidth, headerHeight)) {
        Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(kTooBig));
    } else {
        GError* error = nullptr;
        picture.reset(gdk_pixbuf_new_from_file(path.c_str(), &error));
        if (error)
            g_error_free(error);
    }

    if (picture) {
        width = gdk_pixbuf_get_width(picture.get());
        height = gdk_pixbuf_get_height(picture.get());
        // Checked again on the decoded size: when the header lookup finds no format, the first
        // check is skipped. The limit also keeps the byte count within frameSize's 32 bits.
        if (tooBig(width, height)) {
            Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(kTooBig));
        } else {
            const int64_t bytes = int64_t(width) * int64_t(height) * 3;
            frameSize = int32_t(bytes);
            // OnVideoFormat carries no size, so the record must hold the new one before the call.
            params->width = width;
            params->height = height;
            if (INetworkCallback* engine = params->engine)
                engine->OnVideoFormat();
            // The pixels come as 8-bit RGB or RGBA rows, top row first; the copy flips and reorders.
            int channels = gdk_pixbuf_get_n_channels(picture.get());
            bool readable = gdk_pixbuf_get_bits_per_sample(picture.get()) == 8 &&
                            gdk_pixbuf_get_colorspace(picture.get()) == GDK_COLORSPACE_RGB &&
                            (channels == 3 || channels == 4);
            loadStatus = readable ? kPictureReady : kPictureNotLoaded;
            // The two run opposite ways: the record's status is 1 on success, loadStatus is 0.
            StoreShared(params->status, loadStatus == kPictureReady ? 1 : 0);
            if (readable &&
                !CopyPixels(gdk_pixbuf_read_pixels(picture.get()), gdk_pixbuf_get_rowstride(picture.get()), channels)) {
                Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(kCannotFetch));
                StoreShared(params->status, 0);
                loadStatus = kPictureNotLoaded;
            }
        }
    }
    picture.reset();
    // Every failure ends here, so a picture that is too big gives two reports: its own reason,
    // then this one.
    if (loadStatus != kPictureReady)
        Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(kCannotLoad));
}

bool CGdiP::CopyPixels(const uint8_t* pixels, int rowStride, int channels)
{
    frame.reset(new (std::nothrow) uint8_t[size_t(frameSize)]);
    if (!frame)
        return false;
    const size_t packedRow = size_t(width) * 3;
    for (int32_t i = 0; i < height; ++i) {
        // Steps by rowStride because source rows may be padded, while the frame's are not. With
        // height 3, frame row 0 comes from source row 2.
        const uint8_t* from = pixels + size_t(height - 1 - i) * size_t(rowStride);
        uint8_t* to = frame.get() + size_t(i) * packedRow;
        for (int32_t x = 0; x < width; ++x, from += channels, to += 3) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
        }
    }
    return true;
}

bool CGdiP::Turn()
{
    INetworkCallback* engine = params->engine;
    if (engine && loadStatus == kPictureReady)
        engine->OnVideoFrame(frame.get(), frameSize);
    return true;
}

CPictureTransmitter::CPictureTransmitter(StreamParams* record) : CTransmitter(record)
{
    PublishVideoIn();  // nothing delivers through it: the worker sends on its own
    picture.reset(new (std::nothrow) CGdiP(params));
    if (picture && LoadShared(params->status) != 0)
        picture->Start(0);
}

CPictureTransmitter::~CPictureTransmitter()
{
    if (picture) {
        picture->Stop();
        picture.reset();
    }
}
