// libFuzzer target for the picture decoder: any bytes in, a picture or a
// PictureError out, never a crash, a leak, undefined behaviour or a picture
// that disagrees with its own header. Built by clang with ASan and UBSan
// (make fuzz, and briefly in make test-sanitize), seeded with the small
// valid pictures in tests/pictures.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "picture/picture.h"

namespace {

// Far below the tool's limit, so that no input spends long on rows; the
// checks against the limit are the same code either way.
constexpr int64_t kFuzzPixels = int64_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ondel;
    const std::span<const unsigned char> file(data, size);
    std::optional<PictureHeader> header;
    try {
        header = ReadPictureHeader(file, kFuzzPixels);
    } catch (const PictureError&) {
    }
    try {
        const Picture p = DecodePicture(file, kFuzzPixels);
        // A decoded picture had a readable header of the same size, and
        // holds exactly its pixels, each with a clear top byte.
        if (!header || header->Width != p.Width || header->Height != p.Height) __builtin_trap();
        if (p.Pixels.size() != static_cast<size_t>(p.Width) * static_cast<size_t>(p.Height)) __builtin_trap();
        for (int32_t v : p.Pixels)
            if ((static_cast<uint32_t>(v) >> 24) != 0) __builtin_trap();
    } catch (const PictureError&) {
    }
    return 0;
}
