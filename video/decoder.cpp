#include "decoder.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <new>
#include <string>

#include "allowlists.h"

namespace ondel {
namespace {

constexpr VideoCodec kVideoCodecs[] = {
    {AV_CODEC_ID_H264, "h264", 16},  {AV_CODEC_ID_HEVC, "hevc", 16},  {AV_CODEC_ID_VP8, "vp8", 4},
    {AV_CODEC_ID_VP9, "vp9", 8},     {AV_CODEC_ID_AV1, "libdav1d", 8}, {AV_CODEC_ID_MPEG4, "mpeg4", 3},
    {AV_CODEC_ID_MJPEG, "mjpeg", 1}, {AV_CODEC_ID_GIF, "gif", 2},
};

}  // namespace

const VideoCodec* FindVideoCodec(AVCodecID id) {
    for (const VideoCodec& c : kVideoCodecs)
        if (c.Id == id) return &c;
    return nullptr;
}

VideoDecoder::~VideoDecoder() { avcodec_free_context(&context_); }

int VideoDecoder::Open(const AVStream& stream, const VideoCodec& codec, int64_t maxPixels) {
    codec_ = &codec;
    const AVCodec* found = avcodec_find_decoder_by_name(codec.Decoder);
    if (found == nullptr) throw VideoError(std::string("this FFmpeg has no decoder ") + codec.Decoder);
    context_ = avcodec_alloc_context3(found);
    if (context_ == nullptr) throw std::bad_alloc();
    if (const int r = avcodec_parameters_to_context(context_, stream.codecpar); r < 0) return r;
    context_->pkt_timebase = stream.time_base;
    context_->max_pixels = maxPixels;
    // Damage is an error, never hidden by concealment.
    context_->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "codec_whitelist", kVideoDecoders, 0);
    av_dict_set(&options, "threads", "auto", 0);
    const int r = avcodec_open2(context_, found, &options);
    av_dict_free(&options);
    return r;
}

int VideoDecoder::HeldFrames() const { return codec_->Frames + std::max(context_->thread_count, 1) + 2; }

void DescribeFrames(const AVFrame& first, VideoInfo& info) {
    const auto pixelFormat = static_cast<AVPixelFormat>(first.format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pixelFormat);
    info.PixelFormat = desc != nullptr ? desc->name : "unknown";
    if (desc != nullptr)
        for (int c = 0; c < desc->nb_components; ++c) info.BitDepth = std::max(info.BitDepth, desc->comp[c].depth);
    if (first.color_trc == AVCOL_TRC_SMPTE2084) info.Hdr = "PQ";
    if (first.color_trc == AVCOL_TRC_ARIB_STD_B67) info.Hdr = "HLG";
    const int bytes = av_image_get_buffer_size(pixelFormat, info.StoredWidth, info.StoredHeight, 1);
    info.DecodedFrameBytes = bytes > 0 ? bytes : 8 * int64_t{info.StoredWidth} * info.StoredHeight;
}

}  // namespace ondel
