// libFuzzer target for the video reader: any bytes in memory that start like
// a video, opened with the same allowlists as a file, every frame decoded
// and the audio taken from its queue; a frame or a VideoError out, never a
// crash, a leak, undefined behaviour, a frame of another size or a time that
// goes back. Built by clang with ASan and UBSan (make fuzz, and briefly in
// make test-sanitize), seeded with the small videos scripts/make-test-videos
// makes for the tests.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "video/reader.h"

namespace {

// Far below the tool's limits, so that no input spends long on one frame or
// on thousands; the checks against the limits are the same code either way.
constexpr ondel::VideoLimits kFuzzLimits{int64_t{1} << 20, 64};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ondel;
    const std::span<const unsigned char> bytes(data, size);
    // The container is told by the first bytes, as the tool tells it.
    const std::optional<VideoContainer> container = SniffVideo(bytes);
    if (!container) return 0;
    try {
        VideoReader reader(*container, bytes, kFuzzLimits);
        const VideoInfo& info = reader.Info();
        if (info.Width < 1 || info.Height < 1 || int64_t{info.StoredWidth} * info.StoredHeight > kFuzzLimits.MaxPixels)
            __builtin_trap();
        AudioQueue& audio = reader.Audio();
        audio.Accept();
        std::vector<int32_t> pixels(static_cast<size_t>(info.Width) * static_cast<size_t>(info.Height));
        int64_t micros = 0, last = 0;
        for (int64_t frame = 1; reader.Next(pixels, micros); ++frame) {
            if (frame > 1 && micros <= last) __builtin_trap();
            last = micros;
            while (audio.Take(frame + 1)) {
            }
        }
        if (reader.FramesRead() > kFuzzLimits.MaxFrames) __builtin_trap();
    } catch (const VideoError&) {
    }
    return 0;
}
