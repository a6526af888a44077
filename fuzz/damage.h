// Structure-aware damage to picture files: the byte layouts of the four
// formats, enough to change one field, chunk or scan of a valid file and
// keep the rest intact. The damage generator (picture_damage.cpp) draws
// from these at random; the picture tests build their table of damaged
// files from them with fixed parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondel::damage {

using Bytes = std::vector<unsigned char>;

uint32_t Crc32(const unsigned char* data, size_t size);
uint32_t GetBigEndian32(const Bytes& b, size_t at);
void PutBigEndian32(Bytes& b, size_t at, uint32_t v);
uint32_t GetLittleEndian(const Bytes& b, size_t at, size_t bytes);
void PutLittleEndian(Bytes& b, size_t at, uint32_t v, size_t bytes);

// The first `size` bytes of `file`.
Bytes Cut(const Bytes& file, size_t size);

// ---- JPEG

// The same picture coded anew without loss (its DCT coefficients copied, as
// jpegtran does): arithmetic or Huffman coding, sequential or progressive
// (libjpeg's usual scans), a restart marker every `restartInterval` MCUs
// (0: none), and only its first component (grey) if asked.
struct JpegCoding {
    bool Arithmetic = false;
    bool Progressive = false;
    unsigned RestartInterval = 0;
    bool Grey = false;
};
Bytes RecodeJpeg(const Bytes& jpeg, const JpegCoding& coding);

// Where each scan's header (its SOS marker) starts.
std::vector<size_t> JpegScanStarts(const Bytes& jpeg);

// Where the entropy-coded data of the scan whose header starts at `sos`
// begins and ends (at the marker that follows it, restart markers passed).
struct Span {
    size_t Begin = 0, End = 0;
};
Span JpegScanData(const Bytes& jpeg, size_t sos);

// The file cut after `size` bytes and closed again with an end marker.
Bytes CutAndClose(const Bytes& jpeg, size_t size);

// ---- PNG

struct PngChunk {
    std::string Type;
    Bytes Data;
};

// The chunks after the signature, up to and with IEND.
std::vector<PngChunk> ReadPngChunks(const Bytes& png);
// A PNG file of these chunks, each with its length and CRC.
Bytes WritePng(const std::vector<PngChunk>& chunks);
// Where the first chunk of the type starts (its length field).
size_t PngChunkAt(const Bytes& png, std::string_view type);

// zlib's stream format, as IDAT holds it.
Bytes Deflate(const Bytes& raw);
Bytes Inflate(const Bytes& stream);  // stops at the stream's end

// The image data of all IDAT chunks, inflated: the filtered rows.
Bytes PngRows(const std::vector<PngChunk>& chunks);
// The chunks with the IDATs replaced by one holding `compressed`.
std::vector<PngChunk> WithIdat(const std::vector<PngChunk>& chunks, const Bytes& compressed);

// A palette PNG of width x height pixels at `bitDepth` (1, 2, 4 or 8) bits
// with `paletteEntries` grey entries, whose pixels take the indexes of
// `indexes` in turn (row by row, repeated as needed).
Bytes PalettePng(int width, int height, int bitDepth, int paletteEntries, const std::vector<unsigned>& indexes);

// ---- BMP

inline constexpr size_t kBmpFileHeader = 14;
// Byte positions in a BMP with a header of 40 bytes or more.
inline constexpr size_t kBmpPixelOffset = 10, kBmpHeaderSize = 14, kBmpPlanes = 26, kBmpBitCount = 28,
                        kBmpColoursUsed = 46;

// ---- GIF

// Where the first image descriptor starts, past the colour table and any
// extension blocks.
size_t GifImage(const Bytes& gif);
// Where the first extension of the label (0xF9 a graphic control
// extension, 0xFF an application extension) starts, or 0 when none.
size_t GifExtension(const Bytes& gif, unsigned char label);
// The file with the first data block of the extension at `at` resized to
// `size` bytes (filled with copies of its first byte, or zeros).
Bytes ResizeGifExtension(const Bytes& gif, size_t at, size_t size);

}  // namespace ondel::damage
