// A network camera on loopback that speaks RTSP, served by GStreamer's RTSP server on a main loop
// of its own: the stream a viewer gets is made by the media pipeline given.
#pragma once

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <string>
#include <thread>

class RtspCamera {
public:
    // media: a pipeline description whose payloader is named pay0.
    explicit RtspCamera(const std::string& media)
    {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        server_ = gst_rtsp_server_new();
        gst_rtsp_server_set_address(server_, "127.0.0.1");
        gst_rtsp_server_set_service(server_, "0");  // a free port
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, media.c_str());
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
        gst_rtsp_mount_points_add_factory(mounts, "/camera", factory);
        g_object_unref(mounts);
        sourceId_ = gst_rtsp_server_attach(server_, context_);
        if (sourceId_)
            thread_ = std::thread([this] { g_main_loop_run(loop_); });
    }
    ~RtspCamera()
    {
        if (thread_.joinable()) {
            g_main_loop_quit(loop_);
            thread_.join();
        }
        if (sourceId_)
            if (GSource* source = g_main_context_find_source_by_id(context_, sourceId_))
                g_source_destroy(source);
        g_object_unref(server_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    RtspCamera(const RtspCamera&) = delete;
    RtspCamera& operator=(const RtspCamera&) = delete;

    bool Serving() const { return sourceId_ != 0; }
    std::string Url() const
    {
        return "rtsp://127.0.0.1:" + std::to_string(gst_rtsp_server_get_bound_port(server_)) + "/camera";
    }

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GstRTSPServer* server_ = nullptr;
    guint sourceId_ = 0;
    std::thread thread_;
};
