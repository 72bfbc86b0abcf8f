// The entry convention of every plug-in: plain C functions exported by these exact names.
#pragma once

#include "streamparams.h"

#define CASTDECK_EXPORT extern "C" __attribute__((visibility("default")))

using PluginOpenProc = void (*)(StreamParams*);
using PluginCloseProc = void (*)(StreamParams*);
using PluginPropertiesProc = void (*)(WindowHandle owner);

constexpr const char* kOpenEntry = "_Open";
constexpr const char* kCloseEntry = "_Close";
constexpr const char* kVideoPropertiesEntry = "_VideoProperties";
constexpr const char* kAudioPropertiesEntry = "_AudioProperties";
