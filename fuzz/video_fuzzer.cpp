// libFuzzer target for the video reader: any bytes in memory, opened with
// the same allowlists as a file, every frame decoded and the audio taken;
// a frame or a VideoError out, never a crash, a leak, undefined behaviour,
// a frame of another size or a time that goes back. Built by clang with
// ASan and UBSan (make fuzz, and briefly in make test-sanitize), seeded with
// the small videos scripts/make-test-videos makes for the tests.
extern "C" {
#include <libavcodec/packet.h>
}

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "render/video_reader.h"
#include "video_edge.h"

namespace {

// Far below the tool's limits, so that no input spends long on one frame or
// on thousands; the checks against the limits are the same code either way.
constexpr ondel::VideoLimits kFuzzLimits{int64_t{1} << 20, 64};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ondel;
    try {
        VideoReader reader(std::span<const unsigned char>(data, size), kFuzzLimits);
        const VideoInfo& info = reader.Info();
        if (info.Width < 1 || info.Height < 1 || int64_t{info.StoredWidth} * info.StoredHeight > kFuzzLimits.MaxPixels)
            __builtin_trap();
        KeepAudio(reader, true);
        std::vector<int32_t> pixels(static_cast<size_t>(info.Width) * static_cast<size_t>(info.Height));
        int64_t micros = 0, last = 0;
        for (int64_t frame = 1; reader.Next(pixels, micros); ++frame) {
            if (frame > 1 && micros <= last) __builtin_trap();
            last = micros;
            while (AVPacket* packet = TakeAudio(reader, frame + 1)) av_packet_free(&packet);
        }
        if (reader.FramesRead() > kFuzzLimits.MaxFrames) __builtin_trap();
    } catch (const VideoError&) {
    }
    return 0;
}
