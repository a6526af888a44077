// Structure-aware damage to video files: enough of the layouts of MP4,
// Matroska, AVI and animated GIF to find one box, element, chunk or image of
// a valid file and change it, keeping the rest intact. The video damage
// generator (video_damage_main.cpp) draws from these at random; the video
// tests build their table of damaged files from them with fixed parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "damage.h"

namespace ondel::damage {

// ---- MP4: boxes of a 32-bit size and a type

struct Mp4Box {
    uint32_t Type = 0;          // "moov" as 'm' << 24 | ...
    size_t At = 0, Size = 0;    // where its size field starts; its whole size
    size_t Depth = 0;
};
// The boxes of the file, those of the containers (moov, trak, mdia, minf,
// stbl) in turn after them, in the file's order.
std::vector<Mp4Box> Mp4Boxes(const Bytes& mp4);
// The first box of the type, if any.
std::optional<Mp4Box> FindMp4Box(const std::vector<Mp4Box>& boxes, std::string_view type);
// Where the first visual sample entry (avc1, hev1, hvc1, mp4v, vp09, av01)
// starts, its size field; 0 when none.
size_t Mp4VisualEntry(const Bytes& mp4);
// The sample entry's width and height set (28 and 30 bytes past its
// type).
void SetMp4EntrySize(Bytes& mp4, uint16_t width, uint16_t height);

// ---- Matroska: EBML elements

inline constexpr uint32_t kEbmlSegment = 0x18538067, kEbmlCluster = 0x1F43B675, kEbmlSimpleBlock = 0xA3,
                          kEbmlBlockGroup = 0xA0;
struct EbmlElement {
    uint32_t Id = 0;
    size_t At = 0;          // its ID's first byte
    size_t SizeAt = 0;      // its size field
    size_t SizeLength = 0;  // the size field's bytes
    size_t DataAt = 0;
    uint64_t Size = 0;      // of its data; UINT64_MAX when unknown
};
// The elements of the file: the Segment's, the Clusters' and the
// BlockGroups' children after their parent, in the file's order.
std::vector<EbmlElement> EbmlElements(const Bytes& mkv);
// The `n`th (from 0) element of the id, if any; n < 0 counts from the end.
std::optional<EbmlElement> FindEbml(const std::vector<EbmlElement>& elements, uint32_t id, int n);
// The element's size field rewritten, in as many bytes as it had: `size`,
// or the marker of an unknown size when `size` is UINT64_MAX.
void SetEbmlSize(Bytes& mkv, const EbmlElement& e, uint64_t size);

// ---- AVI: RIFF chunks of a 32-bit little-endian size, padded to even

struct RiffChunk {
    uint32_t Id = 0;  // "00dc" as read, '0' in the low byte
    size_t At = 0;    // its id
    uint32_t Size = 0;
    uint32_t ListType = 0;  // of a RIFF or LIST chunk, else 0
};
// The chunks, those of each list after it, in the file's order.
std::vector<RiffChunk> RiffChunks(const Bytes& avi);
uint32_t FourCc(std::string_view id);
// The `n`th (from 0) chunk of the id, if any.
std::optional<RiffChunk> FindRiff(const std::vector<RiffChunk>& chunks, std::string_view id, int n = 0);
void SetRiffSize(Bytes& avi, const RiffChunk& chunk, uint32_t size);
// Where the `n`th entry of the idx1 index starts (its id; the flags, the
// offset and the size follow, 4 bytes each); 0 when there is no such entry.
size_t AviIndexEntry(const Bytes& avi, size_t n);

// ---- H.264: the sequence parameter set of an avcC record (MP4's sample
// entry, Matroska's CodecPrivate)

// Where the picture size is coded in the first SPS of the file's avcC
// record: pic_width_in_mbs_minus1 and pic_height_in_map_units_minus1, each
// an Exp-Golomb number at a bit of the file. Found is false when there is
// no avcC record or its SPS takes a form not read here (scaling matrices,
// picture order type 1).
struct SpsSize {
    bool Found = false;
    size_t WidthBit = 0, HeightBit = 0;  // from the file's first bit
    uint32_t WidthMbs = 0, HeightUnits = 0;  // as coded: less one
};
SpsSize FindSpsSize(const Bytes& file);
// The sizes rewritten; each new value must take as many bits as the old
// (ExpGolombBits), so that nothing after them moves.
void SetSpsSize(Bytes& file, const SpsSize& at, uint32_t widthMbs, uint32_t heightUnits);
size_t ExpGolombBits(uint32_t value);

// ---- Animated GIF: its images

struct GifImageBlock {
    size_t At = 0;       // the image descriptor's 0x2C
    size_t DataAt = 0;   // the LZW minimum code size, then its sub-blocks
    size_t End = 0;      // past the terminating empty sub-block
};
std::vector<GifImageBlock> GifImages(const Bytes& gif);
// The image's LZW data replaced by `data` (from GifLzw: the code size byte
// first), in sub-blocks of up to 255 bytes.
Bytes ReplaceGifImageData(const Bytes& gif, const GifImageBlock& image, const Bytes& data);
// The LZW data of `pixels` indexes (each below 2^codeSize) as a GIF holds
// it, the code size byte first: uncompressed, a clear code before the table
// would grow past codeSize + 1 bits.
Bytes GifLzw(const std::vector<unsigned char>& pixels, int codeSize);
// An animated GIF of W x H with four greys, each image the whole screen,
// a tenth of a second each, looping.
Bytes AnimatedGif(int W, int H, const std::vector<std::vector<unsigned char>>& images);

}  // namespace ondel::damage
