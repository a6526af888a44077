/*
 * Byte-level helpers that take apart and rebuild JPEG, PNG and GIF files, so that one part can be
 * changed and the rest written back unchanged. For JPEG, libjpeg recodes a file by its
 * coefficients, and a marker walker finds scan headers and their entropy-coded data. For PNG, a
 * file is split into chunks and rebuilt with fresh lengths and CRCs, and the IDAT stream is
 * inflated or deflated with zlib. For GIF, blocks are walked past the colour table and the
 * extensions. The integer readers and writers index with at(), so going past the end throws
 * std::out_of_range.
 */
#include "damage.h"

#include <zlib.h>

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

namespace ondel::damage {

uint32_t Crc32(const unsigned char* data, size_t size) {
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
}

uint32_t GetBigEndian32(const Bytes& b, size_t at) {
    // Most significant byte first, as PNG and JPEG store lengths: the bytes {0,0,0,13} give 13.
    return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}

void PutBigEndian32(Bytes& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Least significant byte first over `bytes` bytes, at most 4: the bytes {0x36,0x04,0,0} give 1078.
uint32_t GetLittleEndian(const Bytes& b, size_t at, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint32_t{b.at(at + i)} << (8 * i);
    return v;
}

void PutLittleEndian(Bytes& b, size_t at, uint32_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

// There is no bounds check here, so `size` must not exceed file.size().
Bytes Cut(const Bytes& file, size_t size) { return {file.begin(), file.begin() + static_cast<ptrdiff_t>(size)}; }

// ---- JPEG

namespace {

// errors must stay the first member, because error_exit turns the jpeg_error_mgr pointer it gets
// back into a Recoding pointer. bytes and size receive the output buffer that libjpeg mallocs.
struct Recoding {
    jpeg_error_mgr errors{};
    jpeg_decompress_struct in{};
    jpeg_compress_struct out{};
    std::jmp_buf jump{};
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
};

// No C++ object lives across the longjmp: all state is in `r`.
bool Recode(Recoding& r, const Bytes& jpeg, const JpegCoding& coding) {
    // setjmp returns 0 on the first pass. error_exit's longjmp returns here with 1, leaving the
    // recoding halfway.
    if (setjmp(r.jump) != 0) return false;
    jpeg_mem_src(&r.in, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&r.in, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&r.in);
    jpeg_copy_critical_parameters(&r.in, &r.out);
    if (coding.Grey) {  // as jpegtran -grayscale: the first component alone, its quantization kept
        // jpeg_set_colorspace resets component 0's settings, so its table number is saved before
        // the call and restored after it.
        const int table = r.out.comp_info[0].quant_tbl_no;
        jpeg_set_colorspace(&r.out, JCS_GRAYSCALE);
        r.out.comp_info[0].quant_tbl_no = table;
    }
    r.out.arith_code = coding.Arithmetic ? TRUE : FALSE;
    r.out.optimize_coding = FALSE;
    r.out.restart_interval = coding.RestartInterval;
    if (coding.Progressive) jpeg_simple_progression(&r.out);
    jpeg_mem_dest(&r.out, &r.bytes, &r.size);
    jpeg_write_coefficients(&r.out, coefficients);
    jpeg_finish_compress(&r.out);
    // The coefficient arrays belong to the decompressor, so it is finished only after the
    // compressor has written them.
    jpeg_finish_decompress(&r.in);
    return true;
}

}  // namespace

Bytes RecodeJpeg(const Bytes& jpeg, const JpegCoding& coding) {
    Recoding r;
    // Both objects share one error manager, so a failure while reading or while writing jumps to
    // the same buffer. The default error_exit would end the process instead.
    r.in.err = r.out.err = jpeg_std_error(&r.errors);
    r.errors.error_exit = [](j_common_ptr info) {
        std::longjmp(reinterpret_cast<Recoding*>(info->err)->jump, 1);
    };
    // Both objects are created before Recode, so the destroy calls run after a success or a
    // longjmp alike.
    jpeg_create_decompress(&r.in);
    jpeg_create_compress(&r.out);
    const bool done = Recode(r, jpeg, coding);
    jpeg_destroy_compress(&r.out);
    jpeg_destroy_decompress(&r.in);
    // On failure the partial output is dropped, but the buffer is still freed before the throw.
    // r.bytes is null if the failure came before jpeg_mem_dest, which gives an empty range.
    Bytes result(r.bytes, r.bytes + (done ? r.size : 0));
    std::free(r.bytes);
    if (!done) throw std::runtime_error("RecodeJpeg: not a JPEG that libjpeg reads");
    return result;
}

// The walk starts at 2, past SOI. Bytes that are not 0xFF are crossed one at a time, and that is
// how scan data is crossed. A marker segment is skipped whole: its length counts its own two bytes
// but not the marker, hence 2 + length.
std::vector<size_t> JpegScanStarts(const Bytes& jpeg) {
    std::vector<size_t> starts;
    size_t i = 2;
    while (i + 4 <= jpeg.size()) {
        if (jpeg[i] != 0xFF) {
            ++i;
            continue;
        }
        const unsigned char code = jpeg[i + 1];
        // Inside entropy-coded data 0xFF is followed by 0x00 or a restart marker.
        if (code == 0x00 || code == 0xFF || (code >= 0xD0 && code <= 0xD7)) {
            // In 0xFF 0xFF the first byte is fill, so only one byte is skipped and the second 0xFF
            // is read again as a marker prefix.
            i += code == 0xFF ? 1 : 2;
            continue;
        }
        if (code == 0xD9) break;
        if (code == 0xDA) starts.push_back(i);
        // For SOS this skips only the scan header: an SOS at 600 with length 12 moves to 614, its
        // first data byte.
        i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
    }
    return starts;
}

// End stops on the first 0xFF followed by neither 0x00 nor a restart marker, and that byte is
// excluded. With no such marker, End stops at the last byte. Example: header at 600 with length 12
// and EOI at 5000 give Begin 614 and End 5000.
Span JpegScanData(const Bytes& jpeg, size_t sos) {
    Span s;
    s.Begin = sos + 2 + (size_t{jpeg.at(sos + 2)} << 8 | jpeg.at(sos + 3));
    s.End = s.Begin;
    while (s.End + 1 < jpeg.size()) {
        const unsigned char next = jpeg[s.End + 1];
        if (jpeg[s.End] == 0xFF && next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) break;
        ++s.End;
    }
    return s;
}

Bytes CutAndClose(const Bytes& jpeg, size_t size) {
    Bytes b = Cut(jpeg, size);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// ---- PNG

std::vector<PngChunk> ReadPngChunks(const Bytes& png) {
    std::vector<PngChunk> chunks;
    // The walk starts past the 8-byte signature; neither the signature nor any CRC is checked. A
    // chunk spans 12 + length bytes: length, type, data and CRC.
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const size_t length = GetBigEndian32(png, at);
        // The test is written as a subtraction so a huge length cannot overflow; the loop
        // condition keeps the subtraction from wrapping. A chunk that does not fit ends the list,
        // and bytes after IEND are ignored.
        if (length > png.size() - at - 12) break;
        const auto data = png.begin() + static_cast<ptrdiff_t>(at + 8);
        chunks.push_back({std::string(png.begin() + static_cast<ptrdiff_t>(at + 4), data),
                          Bytes(data, data + static_cast<ptrdiff_t>(length))});
        at += 12 + length;
        if (chunks.back().Type == "IEND") break;
    }
    return chunks;
}

Bytes WritePng(const std::vector<PngChunk>& chunks) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const PngChunk& c : chunks) {
        const size_t at = png.size();
        // Type needs four characters to fill its field.
        png.resize(at + 8);
        PutBigEndian32(png, at, static_cast<uint32_t>(c.Data.size()));
        std::copy(c.Type.begin(), c.Type.end(), png.begin() + static_cast<ptrdiff_t>(at + 4));
        png.insert(png.end(), c.Data.begin(), c.Data.end());
        png.resize(png.size() + 4);
        // The CRC covers type and data but not the length. The pointer is taken after the last
        // resize, because growing png can move its storage.
        PutBigEndian32(png, png.size() - 4, Crc32(&png[at + 4], 4 + c.Data.size()));
    }
    return png;
}

size_t PngChunkAt(const Bytes& png, std::string_view type) {
    size_t at = 8;
    // The walk does not stop at IEND, so the type is expected to be present.
    while (std::string_view(reinterpret_cast<const char*>(&png.at(at + 4)), 4) != type)
        at += 12 + size_t{GetBigEndian32(png, at)};
    return at;
}

Bytes Deflate(const Bytes& raw) {
    // compressBound is zlib's worst case, so the buffer is large enough, and level 9 is the
    // strongest. The buffer is then shrunk to the size that compress2 reports.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        throw std::runtime_error("Deflate: zlib failed");
    out.resize(size);
    return out;
}

Bytes Inflate(const Bytes& stream) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("Inflate: zlib failed");
    Bytes out;
    unsigned char buffer[1 << 14];
    // zlib's next_in is not const, but inflate only reads through it.
    z.next_in = const_cast<unsigned char*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int result = Z_OK;
    // Z_OK means more output is to come. Input that runs out before the stream's end gives
    // Z_BUF_ERROR, which ends the loop just as corrupt data does, and so does an empty stream.
    while (result == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    }
    inflateEnd(&z);
    if (result != Z_STREAM_END) throw std::runtime_error("Inflate: not a whole zlib stream");
    return out;
}

Bytes PngRows(const std::vector<PngChunk>& chunks) {
    Bytes stream;
    for (const PngChunk& c : chunks)
        if (c.Type == "IDAT") stream.insert(stream.end(), c.Data.begin(), c.Data.end());
    return Inflate(stream);
}

// The first IDAT's slot gets the new data, later IDATs are dropped, and other chunks keep their
// order. A list with no IDAT comes back without one.
std::vector<PngChunk> WithIdat(const std::vector<PngChunk>& chunks, const Bytes& compressed) {
    std::vector<PngChunk> out;
    bool placed = false;
    for (const PngChunk& c : chunks) {
        if (c.Type != "IDAT") {
            out.push_back(c);
        } else if (!placed) {
            out.push_back({"IDAT", compressed});
            placed = true;
        }
    }
    return out;
}

Bytes PalettePng(int width, int height, int bitDepth, int paletteEntries, const std::vector<unsigned>& indexes) {
    // Compression, filter and interlace (bytes 10 to 12) stay 0 from the zero-filled vector.
    Bytes header(13);
    PutBigEndian32(header, 0, static_cast<uint32_t>(width));
    PutBigEndian32(header, 4, static_cast<uint32_t>(height));
    header[8] = static_cast<unsigned char>(bitDepth);
    header[9] = 3;  // palette
    Bytes palette;
    for (int i = 0; i < paletteEntries; ++i) {
        // The entries form a grey ramp: 4 entries give 0, 85, 170 and 255. The max keeps a single
        // entry from dividing by zero, and that entry is black.
        const auto grey = static_cast<unsigned char>(255 * i / std::max(paletteEntries - 1, 1));
        palette.insert(palette.end(), {grey, grey, grey});
    }
    const size_t depth = static_cast<size_t>(bitDepth);
    // Bytes per row, rounded up: width 5 at depth 2 is 10 bits, which is 2 bytes.
    const size_t stride = (static_cast<size_t>(width) * depth + 7) / 8;
    Bytes rows;
    size_t next = 0;
    for (int y = 0; y < height; ++y) {
        rows.push_back(0);  // filter: none
        Bytes row(stride, 0);
        for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
            // next keeps counting across rows, so indexes wrap over the whole image. indexes must
            // not be empty, and no index is masked to depth bits.
            const unsigned index = indexes[next++ % indexes.size()];
            const size_t bit = x * depth;
            // Pixels are packed from the high bits: at depth 2, x = 1 is bit 2, shifted by 8 - 2 -
            // 2 = 4.
            row[bit / 8] = static_cast<unsigned char>(row[bit / 8] | index << (8 - depth - bit % 8));
        }
        rows.insert(rows.end(), row.begin(), row.end());
    }
    return WritePng({{"IHDR", header}, {"PLTE", palette}, {"IDAT", Deflate(rows)}, {"IEND", {}}});
}

// ---- GIF

namespace {

// The first block after the header and the global colour table.
size_t GifFirstBlock(const Bytes& gif) { return 13 + (gif.at(10) & 0x80 ? 3 * (size_t{2} << (gif[10] & 7)) : 0); }

// Past the data sub-blocks that start at `at`, and their terminator.
size_t PastSubBlocks(const Bytes& gif, size_t at) {
    while (gif.at(at) != 0) at += 1 + size_t{gif[at]};
    // at is on the zero terminator, so one past it is the next block.
    return at + 1;
}

}  // namespace

size_t GifImage(const Bytes& gif) {
    // The first block comes after 13 bytes of header, plus 3 * 2^(n+1) table bytes when bit 0x80
    // of byte 10 is set: flags 0xF7 put it at 781. Each 0x21 extension is skipped, and the first
    // other block is returned.
    size_t at = GifFirstBlock(gif);
    while (gif.at(at) == 0x21) at = PastSubBlocks(gif, at + 2);
    return at;
}

size_t GifExtension(const Bytes& gif, unsigned char label) {
    size_t at = GifFirstBlock(gif);
    while (gif.at(at) == 0x21) {
        // Only extensions before the first image are searched. 0 can mean none because no block
        // starts before byte 13.
        if (gif.at(at + 1) == label) return at;
        at = PastSubBlocks(gif, at + 2);
    }
    return 0;
}

Bytes ResizeGifExtension(const Bytes& gif, size_t at, size_t size) {
    const size_t block = at + 2, old = gif.at(block);
    Bytes b(gif.begin(), gif.begin() + static_cast<ptrdiff_t>(block));
    b.push_back(static_cast<unsigned char>(size));
    // Old bytes are kept as far as they go and the rest are zeros: 4 bytes resized to 6 gain two
    // zeros, and resized to 2 lose two.
    for (size_t i = 0; i < size; ++i) b.push_back(i < old ? gif[block + 1 + i] : 0);
    // The copy resumes after the old block, so the later sub-blocks and the terminator are kept.
    b.insert(b.end(), gif.begin() + static_cast<ptrdiff_t>(block + 1 + old), gif.end());
    return b;
}

}  // namespace ondel::damage
