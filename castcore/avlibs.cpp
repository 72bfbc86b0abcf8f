#include "avlibs.h"

#include <cstdlib>
#include <string>

void CannotLoadLibrary(const char* fileName)
{
    std::string text = std::string("Cannot load library ") + fileName;
    ShowHostMessage(text.c_str(), "Error");
    std::exit(EXIT_FAILURE);
}

namespace {

ModuleHandle LoadOrEnd(const char* fileName)
{
    ModuleHandle module = LoadModule(fileName);
    if (!module)
        CannotLoadLibrary(fileName);
    // The codec libraries and the dozens they load allocate for their own life as they load:
    // unloading them at every stream's end would leave that behind each time.
    PinModule(module);
    return module;
}

// A library that lacks an entry cannot serve either.
template <typename Proc>
void Bind(ModuleHandle module, const char* fileName, Proc& proc, const char* name)
{
    proc = reinterpret_cast<Proc>(ModuleEntry(module, name));
    if (!proc)
        CannotLoadLibrary(fileName);
}

}  // namespace

#define BIND(file, entry) Bind(module, file, entry, #entry)

CAvUtil::CAvUtil()
{
    module = LoadOrEnd(kAvUtilFile);
    BIND(kAvUtilFile, av_free);
    BIND(kAvUtilFile, av_frame_alloc);
    BIND(kAvUtilFile, av_frame_free);
    BIND(kAvUtilFile, av_frame_get_buffer);
    BIND(kAvUtilFile, av_frame_make_writable);
    BIND(kAvUtilFile, av_buffer_alloc);
    BIND(kAvUtilFile, av_opt_set);
    BIND(kAvUtilFile, av_channel_layout_default);
    BIND(kAvUtilFile, av_channel_layout_copy);
}

CAvUtil::~CAvUtil()
{
    if (module) {
        FreeModule(module);
        module = nullptr;
    }
}

CAvCodec::CAvCodec()
{
    module = LoadOrEnd(kAvCodecFile);
    BIND(kAvCodecFile, avcodec_find_encoder);
    BIND(kAvCodecFile, avcodec_find_encoder_by_name);
    BIND(kAvCodecFile, avcodec_alloc_context3);
    BIND(kAvCodecFile, avcodec_open2);
    BIND(kAvCodecFile, avcodec_send_frame);
    BIND(kAvCodecFile, avcodec_receive_packet);
    BIND(kAvCodecFile, avcodec_free_context);
    BIND(kAvCodecFile, av_packet_alloc);
    BIND(kAvCodecFile, av_packet_unref);
    BIND(kAvCodecFile, av_packet_free);
}

CAvCodec::~CAvCodec()
{
    if (module) {
        FreeModule(module);
        module = nullptr;
    }
}
