#include "devicelist.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <set>

namespace {

constexpr const char* kPulseProvider = "pulsedeviceprovider";
// A server that neither answers nor refuses (a remote one gone quiet) holds the list up this long.
constexpr auto kServerWait = std::chrono::seconds(5);

// One conversation with the sound server on a main loop of its own, everything it opens closed at
// its end.
class SoundServer {
public:
    SoundServer() : loop_(pa_mainloop_new())
    {
        if (loop_)
            context_ = pa_context_new(pa_mainloop_get_api(loop_), "castdeck");
    }
    ~SoundServer()
    {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_)
            pa_mainloop_free(loop_);
    }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // GStreamer's own connection settings: the default server, started on demand where the user's
    // configuration allows that.
    bool Connect()
    {
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return false;
        return RunUntil([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                                     pa_context_get_state(context_) == PA_CONTEXT_READY; }) &&
               pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    // The server's sources (microphones, line inputs, the monitors of its outputs), in its order.
    std::vector<CaptureDevice> Sources()
    {
        struct Listing {
            std::vector<CaptureDevice> sources;
            bool done = false;
        } listing;
        auto onSource = [](pa_context*, const pa_source_info* info, int last, void* data) {
            auto into = static_cast<Listing*>(data);
            if (last || !info) {
                into->done = true;
                return;
            }
            CaptureDevice source;
            source.name = info->description ? info->description : info->name;
            source.soundSource = info->name;
            into->sources.push_back(std::move(source));
        };
        pa_operation* operation = pa_context_get_source_info_list(context_, onSource, &listing);
        if (!operation)
            return {};
        bool done = RunUntil([&] { return listing.done; });
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done ? std::move(listing.sources) : std::vector<CaptureDevice>{};
    }

private:
    bool RunUntil(const std::function<bool()>& finished)
    {
        const auto end = std::chrono::steady_clock::now() + kServerWait;
        while (!finished()) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || pa_mainloop_prepare(loop_, int(left.count())) < 0 ||
                pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
                return false;
        }
        return true;
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace

GstElement* CaptureDevice::CreateElement() const
{
    if (device)
        return gst_device_create_element(device.get(), nullptr);
    GstElement* element = gst_element_factory_make("pulsesrc", nullptr);
    if (element)
        g_object_set(element, "device", soundSource.c_str(), nullptr);
    return element;
}

std::vector<CaptureDevice> ListCaptureDevices(const char* deviceClass)
{
    // Any rank above none, as the device monitor takes them.
    GList* factories = gst_device_provider_factory_list_get_device_providers(static_cast<GstRank>(1));
    std::vector<std::string> names;
    std::set<std::string> hidden;
    for (GList* item = factories; item; item = item->next) {
        auto factory = GST_DEVICE_PROVIDER_FACTORY(item->data);
        if (!gst_device_provider_factory_has_classes(factory, deviceClass))
            continue;
        names.emplace_back(GST_OBJECT_NAME(factory));
        // Asking a provider what it hides makes it, but probes nothing.
        if (GstDeviceProvider* provider = gst_device_provider_factory_get(factory)) {
            gchar** hides = gst_device_provider_get_hidden_providers(provider);
            for (gchar** name = hides; name && *name; ++name)
                hidden.insert(*name);
            g_strfreev(hides);
            gst_object_unref(provider);
        }
    }
    gst_plugin_feature_list_free(factories);

    std::vector<CaptureDevice> devices;
    for (const std::string& name : names) {
        if (hidden.count(name))
            continue;
        if (name == kPulseProvider) {
            // The callers ask for capture devices: the server's sources, last first, as GStreamer's
            // provider lists them. The list has always had that order, and stored choices are places
            // in it.
            SoundServer server;
            if (server.Connect()) {
                std::vector<CaptureDevice> sources = server.Sources();
                std::move(sources.rbegin(), sources.rend(), std::back_inserter(devices));
            }
            continue;
        }
        GstDeviceProvider* provider = gst_device_provider_factory_get_by_name(name.c_str());
        if (!provider)
            continue;
        GList* offered = gst_device_provider_get_devices(provider);
        for (GList* item = offered; item; item = item->next) {
            auto device = GST_DEVICE(item->data);
            if (!gst_device_has_classes(device, deviceClass))
                continue;
            gchar* displayName = gst_device_get_display_name(device);
            CaptureDevice entry;
            entry.name = displayName ? displayName : "";
            entry.device.reset(GST_DEVICE(gst_object_ref(device)));
            g_free(displayName);
            devices.push_back(std::move(entry));
        }
        g_list_free_full(offered, gst_object_unref);
        gst_object_unref(provider);
    }
    return devices;
}
