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

PlannedSize PlannedPicture(int32_t W, int32_t H) {
    const auto up = [](int32_t n) { return static_cast<int32_t>((int64_t{n} + 63) / 64 * 64); };
    return {up(W), up(H)};
}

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
    width_ = stream.codecpar->width;
    height_ = stream.codecpar->height;
    context_->opaque = this;
    context_->get_buffer2 = GetBuffer;
    // Damage is an error, never hidden by concealment.
    context_->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "codec_whitelist", kVideoDecoders, 0);
    av_dict_set(&options, "threads", "auto", 0);
    // Threads on slices of one frame, never on frames: frame threads meeting
    // the explode above in a damaged stream abort the process in FFmpeg's
    // own assertion (mpeg4, MPEG-4 Visual, in libavcodec 5.1), with no word said.
    // dav1d keeps threads of its own.
    av_dict_set(&options, "thread_type", "slice", 0);
    const int r = avcodec_open2(context_, found, &options);
    av_dict_free(&options);
    return r;
}

int VideoDecoder::GetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto& d = *static_cast<VideoDecoder*>(context->opaque);
    // A picture may be the header's size rounded up to the codec's blocks,
    // never smaller nor larger: the memory was planned for that.
    const PlannedSize most = PlannedPicture(d.width_, d.height_);
    if (frame->width < d.width_ || frame->height < d.height_ || frame->width > most.Width ||
        frame->height > most.Height) {
        if (d.sizeChange_.empty())
            d.sizeChange_ = std::to_string(context->width) + "x" + std::to_string(context->height);
        return AVERROR(ERANGE);
    }
    return avcodec_default_get_buffer2(context, frame, flags);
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
    const PlannedSize most = PlannedPicture(info.StoredWidth, info.StoredHeight);
    const int bytes = av_image_get_buffer_size(pixelFormat, most.Width, most.Height, 1);
    info.DecodedFrameBytes = bytes > 0 ? bytes : 8 * int64_t{most.Width} * most.Height;
}

}  // namespace ondel
