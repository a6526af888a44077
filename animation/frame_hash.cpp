/*
 * Computes 64-bit FNV-1a hashes of pixels by feeding bytes one at a time through AddByte from a
 * shared offset basis. All three functions feed the lowest byte of each pixel first, so they agree
 * on the same colours when the top byte is 0.
 */
#include "animation/frame_hash.h"

#include <cstddef>

namespace ondel {
namespace {

constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325u;  // FNV-1a 64-bit

inline void AddByte(uint64_t& hash, unsigned byte) {
    hash ^= byte;
    hash *= 0x100000001b3u;  // FNV 64-bit prime
}

}  // namespace

uint64_t HashPixels(std::span<const int32_t> pixels) {
    uint64_t hash = kOffsetBasis;
    for (int32_t p : pixels) {
        const auto v = static_cast<uint32_t>(p);
        // Bytes are taken by shift rather than from memory, so the hash does not depend on the
        // machine's byte order.
        for (int shift = 0; shift < 32; shift += 8) AddByte(hash, (v >> shift) & 0xFFu);
    }
    return hash;
}

uint64_t HashColors(std::span<const int32_t> pixels) {
    uint64_t hash = kOffsetBasis;
    for (int32_t p : pixels) {
        const auto v = static_cast<uint32_t>(p);
        for (int shift = 0; shift < 24; shift += 8) AddByte(hash, (v >> shift) & 0xFFu);
        // The top byte is always hashed as 0, so 0xFF123456 and 0x00123456 hash alike.
        AddByte(hash, 0);
    }
    return hash;
}

uint64_t HashFrame(const ConstFrameView& frame, ChannelOrder channels) {
    uint64_t hash = kOffsetBasis;
    const auto* first = static_cast<const unsigned char*>(frame.Pixels);
    for (int32_t y = 0; y < frame.Height; ++y) {
        // Rows are visited bottom first: a top-first frame of height 3 is read as rows 2, 1, 0.
        const int32_t row = frame.Order == RowOrder::BottomFirst ? y : frame.Height - 1 - y;
        const unsigned char* p = first + row * frame.Stride;
        for (int32_t x = 0; x < frame.Width; ++x, p += 4) {
            AddByte(hash, p[channels.Blue]);
            AddByte(hash, p[channels.Green]);
            AddByte(hash, p[channels.Red]);
            AddByte(hash, 0);
        }
    }
    return hash;
}

}  // namespace ondel
