// The encoding settings the program's pages put into the stream record before the engine opens.
#pragma once

#include "streamparams.h"

struct EncodingSettings {
    int width = 320;
    int height = 240;
    int frameRate = 25;
    int keyFrameInterval = 25;
    int videoQuality = 16384;
    int videoBitRate = 400000;
    int audioBitRate = 64000;
    int videoCodec = 1;  // 0 H.263, 1 AVC
    int audioCodec = 1;  // 0 MP3, 1 AAC
    int haveVideo = 1;
    int haveAudio = 1;
};

// Also the host: the loopback address, where every test serves and connects.
inline void FillEncoding(StreamParams& p, const EncodingSettings& s)
{
    CopyText(p.host, "127.0.0.1");
    p.width = s.width;
    p.height = s.height;
    p.frameRate = s.frameRate;
    p.keyFrameInterval = s.keyFrameInterval;
    p.videoQuality = s.videoQuality;
    p.videoBitRate = s.videoBitRate;
    p.audioBitRate = s.audioBitRate;
    p.videoCodec = s.videoCodec;
    p.audioCodec = s.audioCodec;
    p.haveVideo = s.haveVideo;
    p.haveAudio = s.haveAudio;
}
