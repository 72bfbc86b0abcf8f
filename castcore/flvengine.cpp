#include "flvengine.h"

#include <cstdlib>

uint8_t AudioTagByteFor(const StreamParams& params)
{
    // AAC tags always say 44 kHz stereo: the decoder takes the real sound from the AudioSpecificConfig.
    if (params.audioCodec)
        return static_cast<uint8_t>(flv::kSoundFormatAac << 4) | flv::kSoundRate44k | flv::kSound16Bit |
               flv::kSoundStereo;
    const WAVEFORMATEX* format = params.audioFormat;
    uint32_t rate = format ? format->nSamplesPerSec : 0;
    uint8_t byte = flv::kSound16Bit;
    if (format && format->nChannels == 2)
        byte |= flv::kSoundStereo;
    // Every rate is told by the nearest SoundRate, 8 kHz too: the format FLV reserves for MP3 at 8 kHz
    // is one that common readers (ffmpeg among them) cannot decode at all, while they take the real
    // rate from the MP3 frames.
    byte |= static_cast<uint8_t>(flv::kSoundFormatMp3 << 4);
    if (rate == 0)
        return byte | flv::kSoundRate44k;
    struct Code {
        uint32_t rate;
        uint8_t bits;
    };
    static const Code codes[] = {
        {5512, flv::kSoundRate5k}, {11025, flv::kSoundRate11k}, {22050, flv::kSoundRate22k}, {44100, flv::kSoundRate44k}};
    const Code* nearest = &codes[0];
    for (const Code& code : codes) {
        if (std::labs(long(code.rate) - long(rate)) < std::labs(long(nearest->rate) - long(rate)))
            nearest = &code;
    }
    return byte | nearest->bits;
}

CFlvEngine::CFlvEngine() : params(nullptr), audioTagByte(0) {}

CFlvEngine::~CFlvEngine() = default;

void CFlvEngine::Init(StreamParams* record)
{
    params = record;
    audioTagByte = AudioTagByteFor(*record);
}

flv::TagRecord CFlvEngine::Header() const
{
    return flv::BuildStreamHead(params->haveVideo != 0, params->haveAudio != 0, flv::BuildEmptyMetaData());
}

flv::TagRecord CFlvEngine::Audio(const uint8_t* frame, int n, uint32_t ms) const
{
    uint32_t size = static_cast<uint32_t>(n);
    if (params->audioCodec)
        return flv::BuildTag(flv::kTagAudio, {audioTagByte, flv::kAacRaw}, frame, size, ms);
    return flv::BuildTag(flv::kTagAudio, {audioTagByte}, frame, size, ms);
}

flv::TagRecord CFlvEngine::Video(const uint8_t* frame, int n, int keyFrame, uint32_t ms) const
{
    uint32_t size = static_cast<uint32_t>(n);
    uint8_t frameType = keyFrame ? flv::kKeyFrame : flv::kInterFrame;
    if (params->videoCodec)  // AVCPacketType, then CompositionTime 0
        return flv::BuildTag(flv::kTagVideo, {uint8_t(frameType | flv::kCodecAvc), flv::kAvcNalu, 0, 0, 0}, frame,
                             size, ms);
    return flv::BuildTag(flv::kTagVideo, {uint8_t(frameType | flv::kCodecH263)}, frame, size, ms);
}

bool CFlvEngine::AudioConfig(flv::TagRecord* record) const
{
    if (!params->audioConfig)
        return false;
    *record = flv::BuildTag(flv::kTagAudio, {audioTagByte, flv::kAacSequenceHeader}, params->audioConfig,
                            static_cast<uint32_t>(params->audioConfigSize), 0);
    return true;
}

bool CFlvEngine::VideoConfig(flv::TagRecord* record) const
{
    if (!params->videoConfig)
        return false;
    *record = flv::BuildTag(flv::kTagVideo, {uint8_t(flv::kKeyFrame | flv::kCodecAvc), flv::kAvcSequenceHeader, 0, 0, 0},
                            params->videoConfig, static_cast<uint32_t>(params->videoConfigSize), 0);
    return true;
}

int CFlvEngine::Send(CClient* client, const flv::TagRecord& record)
{
    client->Send(record.prefix, static_cast<int>(record.prefixSize));
    if (record.payloadSize > 0)
        client->Send(record.payload, static_cast<int>(record.payloadSize));
    return client->Send(record.trailer, sizeof record.trailer);
}

fan::Block* CFlvEngine::Gather(const flv::TagRecord& record)
{
    if (!record.Valid())
        return nullptr;
    return fan::Block::Gather({{record.prefix, record.prefixSize},
                               {record.payload, record.payloadSize},
                               {record.trailer, sizeof record.trailer}});
}

int CFlvEngine::SendHeader(CClient* client) { return Send(client, Header()); }

void CFlvEngine::SendStart(CClient* client)
{
    if (!client->needsStart)
        return;
    SendHeader(client);
    // A fresh key frame and, for AVC, the configuration of the encoder that makes it.
    if (params->engine)
        params->engine->OnVideoFormat();
    if (params->haveAudio && params->audioCodec)
        SendAudioConfig(client);
    if (params->haveVideo && params->videoCodec)
        SendVideoConfig(client);
    client->needsStart = 0;
}

int CFlvEngine::SendAudio(CClient* client, const uint8_t* frame, int n, int64_t atUs)
{
    // A frame larger than a tag can carry is left out, before anything else is sent for it.
    if (!Audio(frame, n, 0).Valid())
        return 1;
    SendStart(client);
    return Send(client, Audio(frame, n, client->AudioStamp(atUs)));
}

int CFlvEngine::SendVideo(CClient* client, const uint8_t* frame, int n, int keyFrame, int64_t atUs)
{
    if (!Video(frame, n, keyFrame, 0).Valid())
        return 1;
    SendStart(client);
    if (client->needsKeyFrame) {
        // An inter frame cannot be decoded by a receiver that has had no key frame yet: it waits for
        // the one the reopened encoder makes. A broken start still tells the sink to drop it.
        if (!keyFrame)
            return client->sendFailed ? 0 : 1;
        client->needsKeyFrame = 0;
    }
    return Send(client, Video(frame, n, keyFrame, client->VideoStamp(atUs, params->frameRate)));
}

int CFlvEngine::SendAudioConfig(CClient* client)
{
    flv::TagRecord record;
    return AudioConfig(&record) ? Send(client, record) : -1;
}

int CFlvEngine::SendVideoConfig(CClient* client)
{
    flv::TagRecord record;
    return VideoConfig(&record) ? Send(client, record) : -1;
}

fan::Block* CFlvEngine::MakeHeader() { return Gather(Header()); }

fan::Block* CFlvEngine::MakeAudio(const uint8_t* frame, int n) { return Gather(Audio(frame, n, 0)); }

fan::Block* CFlvEngine::MakeVideo(const uint8_t* frame, int n, int keyFrame)
{
    return Gather(Video(frame, n, keyFrame, 0));
}

fan::Block* CFlvEngine::MakeAudioConfig()
{
    flv::TagRecord record;
    return AudioConfig(&record) ? Gather(record) : nullptr;
}

fan::Block* CFlvEngine::MakeVideoConfig()
{
    flv::TagRecord record;
    return VideoConfig(&record) ? Gather(record) : nullptr;
}
