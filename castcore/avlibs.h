// FFmpeg's libavutil and libavcodec, opened at run time by their installed file names and bound by
// name. The installed -dev headers give the struct layouts; nothing here links the libraries.
#pragma once

#include "platform/dynlib.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

// The headers describe exactly one generation of each library: open that one, by its soname.
#define CASTCORE_STR2(x) #x
#define CASTCORE_STR(x) CASTCORE_STR2(x)
constexpr const char* kAvUtilFile = "libavutil.so." CASTCORE_STR(LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kAvCodecFile = "libavcodec.so." CASTCORE_STR(LIBAVCODEC_VERSION_MAJOR);

// Ends the process after the host's message box "Cannot load library <file>"; a library without
// which nothing can be streamed leaves nothing to go on with. The exit status is not 0.
[[noreturn]] void CannotLoadLibrary(const char* fileName);

class CAvUtil {
public:
    // Returns only when the library is loaded and every entry below is bound.
    CAvUtil();
    virtual ~CAvUtil();
    CAvUtil(const CAvUtil&) = delete;
    CAvUtil& operator=(const CAvUtil&) = delete;

    ModuleHandle module = nullptr;
    decltype(&::av_free) av_free = nullptr;
    decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
    decltype(&::av_frame_free) av_frame_free = nullptr;
    decltype(&::av_frame_get_buffer) av_frame_get_buffer = nullptr;
    decltype(&::av_frame_make_writable) av_frame_make_writable = nullptr;
    decltype(&::av_buffer_alloc) av_buffer_alloc = nullptr;
    decltype(&::av_opt_set) av_opt_set = nullptr;
    decltype(&::av_channel_layout_default) av_channel_layout_default = nullptr;
    decltype(&::av_channel_layout_copy) av_channel_layout_copy = nullptr;
};

class CAvCodec {
public:
    CAvCodec();
    virtual ~CAvCodec();
    CAvCodec(const CAvCodec&) = delete;
    CAvCodec& operator=(const CAvCodec&) = delete;

    ModuleHandle module = nullptr;
    decltype(&::avcodec_find_encoder) avcodec_find_encoder = nullptr;
    decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::avcodec_send_frame) avcodec_send_frame = nullptr;
    decltype(&::avcodec_receive_packet) avcodec_receive_packet = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
    decltype(&::av_packet_unref) av_packet_unref = nullptr;
    decltype(&::av_packet_free) av_packet_free = nullptr;
};
