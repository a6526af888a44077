/*
 * Finds the boxes, elements, chunks and images of MP4, Matroska, AVI and GIF files as flat lists
 * of byte offsets, and rewrites single fields at those offsets, leaving every other byte as it
 * was. Each format has a recursive walker in the anonymous namespace, a public wrapper that starts
 * it over the whole file, and a finder that picks one entry from the list. Setters take an entry
 * found this way and patch its size or dimension fields in place. For H.264, a bit reader locates
 * the Exp-Golomb picture size fields in an avcC record. For GIF, an LZW writer and a block splicer
 * build new image data.
 */
#include "video_damage.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace ondel::damage {
namespace {

// Packs up to four characters big-endian, the first in the high byte, with spaces filling out
// short names: "ab" gives 'a', 'b', ' ', ' ', the order GetBigEndian32 reads an MP4 type in.
uint32_t Tag(std::string_view t) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(i < t.size() ? t[i] : ' ');
    return v;
}

void Mp4Walk(const Bytes& b, size_t from, size_t to, size_t depth, std::vector<Mp4Box>& out) {
    for (size_t at = from; at + 8 <= to;) {
        size_t size = GetBigEndian32(b, at);
        // A size of 0 means the box runs to the end of the enclosing range.
        if (size == 0) size = to - at;
        // Sizes below the 8-byte header (among them 1, the 64-bit form) or past the range end the
        // walk at this level.
        if (size < 8 || at + size > to) return;
        const uint32_t type = GetBigEndian32(b, at + 4);
        out.push_back({type, at, size, depth});
        // Children are walked right after their parent is pushed, so the list is in file order,
        // with each container followed by its contents.
        for (std::string_view container : {"moov", "trak", "mdia", "minf", "stbl"})
            if (type == Tag(container)) Mp4Walk(b, at + 8, at + size, depth + 1, out);
        at += size;
    }
}

// An EBML number at `at`: its length from the first byte's leading zeros,
// its value with the marker bit (an ID) or without (a size).
bool EbmlNumber(const Bytes& b, size_t at, bool id, uint64_t& value, size_t& length) {
    if (at >= b.size() || b[at] == 0) return false;
    // countl_zero of the byte widened to 32 bits counts 24 extra zeros, so subtracting 23 gives
    // leading zeros plus one: 0x1A (00011010) gives 27 - 23 = 4 bytes. A zero byte is refused
    // above because it would give 9.
    length = static_cast<size_t>(std::countl_zero(static_cast<unsigned>(b[at]))) - 23;
    if (at + length > b.size()) return false;
    // A size drops the length marker bit (0xFF >> 1 = 0x7F for one byte); an ID keeps it.
    value = id ? b[at] : b[at] & (0xFFu >> length);
    // All value bits set marks an unknown size: 0xFF as a one-byte size leaves 0x7F, which equals
    // the mask.
    bool unknown = value == (0xFFu >> length);
    for (size_t i = 1; i < length; ++i) {
        value = value << 8 | b[at + i];
        unknown = unknown && b[at + i] == 0xFF;
    }
    if (!id && unknown) value = std::numeric_limits<uint64_t>::max();
    return true;
}

void EbmlWalk(const Bytes& b, size_t from, size_t to, std::vector<EbmlElement>& out) {
    for (size_t at = from; at < to;) {
        EbmlElement e;
        uint64_t id = 0;
        size_t idLength = 0;
        // IDs longer than 4 bytes end the walk, since Id holds only 32 bits.
        if (!EbmlNumber(b, at, true, id, idLength) || idLength > 4) return;
        e.Id = static_cast<uint32_t>(id);
        e.At = at;
        e.SizeAt = at + idLength;
        if (!EbmlNumber(b, e.SizeAt, false, e.Size, e.SizeLength)) return;
        e.DataAt = e.SizeAt + e.SizeLength;
        out.push_back(e);
        // An unknown size, or one past the range, makes the element run to the end of its parent's
        // range.
        const size_t end = e.Size == std::numeric_limits<uint64_t>::max() || e.Size > to - e.DataAt
                               ? to
                               : e.DataAt + static_cast<size_t>(e.Size);
        // Only Segment, Cluster and BlockGroup are descended into; other elements are skipped
        // whole.
        if (e.Id == kEbmlSegment || e.Id == kEbmlCluster || e.Id == kEbmlBlockGroup) EbmlWalk(b, e.DataAt, end, out);
        at = end;
    }
}

void RiffWalk(const Bytes& b, size_t from, size_t to, std::vector<RiffChunk>& out) {
    for (size_t at = from; at + 8 <= to;) {
        RiffChunk c;
        c.Id = GetLittleEndian(b, at, 4);
        c.At = at;
        c.Size = GetLittleEndian(b, at + 4, 4);
        // Odd sizes are padded by one byte, and the end is clamped to the range: Size 5 at 100
        // ends at 100 + 8 + 5 + 1 = 114.
        const size_t end = std::min(to, at + 8 + c.Size + (c.Size & 1));
        const bool list = c.Id == FourCc("RIFF") || c.Id == FourCc("LIST");
        // The list type is read only when its 4 bytes fit in the range; otherwise it stays 0.
        if (list && at + 12 <= to) c.ListType = GetLittleEndian(b, at + 8, 4);
        out.push_back(c);
        // A list's children start after its id, size and list type.
        if (list) RiffWalk(b, at + 12, end, out);
        at = end;
    }
}

// Skips sub-blocks (a length byte, then that many bytes) up to the zero-length terminator and
// returns the offset past it. The result can exceed the file size when no terminator is found, so
// callers compare it with the size.
size_t PastSubBlocks(const Bytes& gif, size_t at) {
    while (at < gif.size() && gif[at] != 0) at += size_t{1} + gif[at];
    return at + 1;
}

}  // namespace

// ---- MP4

std::vector<Mp4Box> Mp4Boxes(const Bytes& mp4) {
    std::vector<Mp4Box> boxes;
    Mp4Walk(mp4, 0, mp4.size(), 0, boxes);
    return boxes;
}

std::optional<Mp4Box> FindMp4Box(const std::vector<Mp4Box>& boxes, std::string_view type) {
    for (const Mp4Box& b : boxes)
        if (b.Type == Tag(type)) return b;
    return std::nullopt;
}

size_t Mp4VisualEntry(const Bytes& mp4) {
    for (const Mp4Box& box : Mp4Boxes(mp4)) {
        if (box.Type != Tag("stsd")) continue;
        // Its version and flags, its entry count, then the first entry.
        const size_t entry = box.At + 16;
        // The entry's size and type must lie inside the stsd box. A 0 result can never be a real
        // entry, since any entry sits at least 16 bytes in.
        if (entry + 8 > box.At + box.Size) continue;
        const uint32_t type = GetBigEndian32(mp4, entry + 4);
        for (std::string_view visual : {"avc1", "hev1", "hvc1", "mp4v", "vp09", "av01"})
            if (type == Tag(visual)) return entry;
    }
    return 0;
}

void SetMp4EntrySize(Bytes& mp4, uint16_t width, uint16_t height) {
    const size_t entry = Mp4VisualEntry(mp4);
    if (entry == 0) throw std::invalid_argument("no visual sample entry");
    // Width and height are big-endian, 32 bytes past the entry's size field. Nothing here checks
    // that those bytes lie inside the file.
    mp4[entry + 32] = static_cast<unsigned char>(width >> 8);
    mp4[entry + 33] = static_cast<unsigned char>(width);
    mp4[entry + 34] = static_cast<unsigned char>(height >> 8);
    mp4[entry + 35] = static_cast<unsigned char>(height);
}

// ---- Matroska

std::vector<EbmlElement> EbmlElements(const Bytes& mkv) {
    std::vector<EbmlElement> elements;
    EbmlWalk(mkv, 0, mkv.size(), elements);
    return elements;
}

std::optional<EbmlElement> FindEbml(const std::vector<EbmlElement>& elements, uint32_t id, int n) {
    std::vector<EbmlElement> found;
    for (const EbmlElement& e : elements)
        if (e.Id == id) found.push_back(e);
    const auto count = static_cast<int>(found.size());
    // A negative n counts from the end: with 3 matches, -1 gives index 2, while -4 gives -1 and so
    // nullopt.
    const int i = n < 0 ? count + n : n;
    if (i < 0 || i >= count) return std::nullopt;
    return found[static_cast<size_t>(i)];
}

void SetEbmlSize(Bytes& mkv, const EbmlElement& e, uint64_t size) {
    const size_t length = e.SizeLength;
    // An unknown size is every value bit set: one byte gives 0x7F, two give 0x3FFF. The caller
    // must pass a size that fits in 7 * length bits.
    const uint64_t value = size == std::numeric_limits<uint64_t>::max() ? (uint64_t{1} << (7 * length)) - 1 : size;
    // Writes big-endian, the low byte last; any bits beyond the field's bytes are dropped.
    for (size_t i = 0; i < length; ++i) mkv[e.SizeAt + length - 1 - i] = static_cast<unsigned char>(value >> (8 * i));
    // Restores the length marker bit: 0x80 for one byte, 0x40 for two.
    mkv[e.SizeAt] |= static_cast<unsigned char>(0x80u >> (length - 1));
}

// ---- AVI

uint32_t FourCc(std::string_view id) {
    uint32_t v = 0;
    // Little-endian, the first character in the low byte, so it equals GetLittleEndian of a chunk
    // id as stored; Tag packs the other way round.
    for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(i < id.size() ? id[i] : ' ')} << (8 * i);
    return v;
}

std::vector<RiffChunk> RiffChunks(const Bytes& avi) {
    std::vector<RiffChunk> chunks;
    RiffWalk(avi, 0, avi.size(), chunks);
    return chunks;
}

std::optional<RiffChunk> FindRiff(const std::vector<RiffChunk>& chunks, std::string_view id, int n) {
    for (const RiffChunk& c : chunks)
        if (c.Id == FourCc(id) && n-- == 0) return c;
    return std::nullopt;
}

void SetRiffSize(Bytes& avi, const RiffChunk& chunk, uint32_t size) { PutLittleEndian(avi, chunk.At + 4, size, 4); }

size_t AviIndexEntry(const Bytes& avi, size_t n) {
    const std::optional<RiffChunk> index = FindRiff(RiffChunks(avi), "idx1");
    // Each index entry is 16 bytes, so entry n fits when 16 * (n + 1) <= Size: n = 2 needs a Size
    // of at least 48 and gives At + 8 + 32.
    if (!index || 16 * (n + 1) > index->Size) return 0;
    return index->At + 8 + 16 * n;
}

// ---- H.264

namespace {

struct BitReader {
    const Bytes& b;
    size_t bit;
    size_t end;  // in bits
    bool failed = false;
    // Reads most significant bit first. Past the end it returns 0 and sets failed, so a caller
    // checks failed once after a run of reads.
    uint32_t Bit() {
        if (bit >= end) {
            failed = true;
            return 0;
        }
        const uint32_t v = (static_cast<uint32_t>(b[bit / 8]) >> (7 - bit % 8)) & 1u;
        ++bit;
        return v;
    }
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | Bit();
        return v;
    }
    uint32_t Ue() {
        int zeros = 0;
        while (!failed && Bit() == 0 && zeros < 31) ++zeros;
        return (uint32_t{1} << zeros) - 1 + Bits(zeros);
    }
};

}  // namespace

size_t ExpGolombBits(uint32_t value) {
    // An Exp-Golomb code of v is the binary of v + 1 preceded by one zero fewer than its bits: v =
    // 4 gives 5 = 101, so 2 * 3 - 1 = 5 bits.
    return 2 * static_cast<size_t>(std::bit_width(uint64_t{value} + 1)) - 1;
}

SpsSize FindSpsSize(const Bytes& file) {
    SpsSize s;
    // An avcC record: version 1, profile, compatibility, level, 0xFF (4-byte
    // lengths), 0xE1 (one SPS), its length, then the SPS's NAL header 0x67.
    for (size_t at = 0; at + 12 < file.size(); ++at) {
        // Byte 4 at 0xFF means 4-byte NAL lengths, byte 5 at 0xE1 means one SPS, and the low 5
        // bits of byte 8 at 7 mean an SPS NAL unit.
        if (file[at] != 1 || file[at + 4] != 0xFF || file[at + 5] != 0xE1 || (file[at + 8] & 0x1F) != 7) continue;
        const size_t length = size_t{file[at + 6]} << 8 | file[at + 7];
        const size_t nal = at + 8;
        // The SPS's profile byte must repeat the record's, which rules out most chance matches of
        // the pattern.
        if (length < 4 || nal + length > file.size() || file[nal + 1] != file[at + 1]) continue;
        // Reading starts past the NAL header, profile, constraint and level bytes; positions are
        // bits from the file's start, so WidthBit and HeightBit can be used on the file directly.
        BitReader r{file, 8 * (nal + 4), 8 * (nal + length)};
        const uint32_t profile = file[nal + 1];
        r.Ue();  // seq_parameter_set_id
        for (uint32_t high : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
            if (profile != high) continue;
            if (r.Ue() == 3) r.Bit();  // chroma_format_idc, separate planes
            r.Ue();
            r.Ue();      // bit depths
            r.Bit();     // qpprime_y_zero_transform_bypass
            // A set scaling-matrix flag returns with Found still false, because the matrices are
            // not parsed.
            if (r.Bit()) return s;  // scaling matrices: not read here
        }
        r.Ue();  // log2_max_frame_num_minus4
        const uint32_t poc = r.Ue();
        // Picture order type 0 carries one more number; type 1 carries a list that is not parsed,
        // so it gives up.
        if (poc == 0) r.Ue();
        if (poc == 1) return s;
        r.Ue();   // max_num_ref_frames
        r.Bit();  // gaps_in_frame_num_allowed
        s.WidthBit = r.bit;
        s.WidthMbs = r.Ue();
        s.HeightBit = r.bit;
        s.HeightUnits = r.Ue();
        // Found holds only when no read ran past the end of the NAL unit.
        s.Found = !r.failed;
        // Emulation prevention bytes before these would shift them: none is
        // found in a record this small, but say so rather than guess.
        for (size_t i = nal + 1; i + 2 < s.HeightBit / 8 + 1; ++i)
            if (file[i] == 0 && file[i + 1] == 0 && file[i + 2] == 3) s.Found = false;
        return s;
    }
    return s;
}

void SetSpsSize(Bytes& file, const SpsSize& at, uint32_t widthMbs, uint32_t heightUnits) {
    // A value of another bit length would shift every later field, so it is refused.
    if (!at.Found || ExpGolombBits(widthMbs) != ExpGolombBits(at.WidthMbs) ||
        ExpGolombBits(heightUnits) != ExpGolombBits(at.HeightUnits))
        throw std::invalid_argument("an SPS size of another length");
    const auto put = [&](size_t bit, uint32_t value) {
        const size_t n = ExpGolombBits(value);
        // Writing the low n bits of v + 1 from the top yields the leading zeros: v = 4, n = 5
        // writes 00101. Each bit is set or cleared on its own, so neighbouring bits are kept.
        const uint64_t code = uint64_t{value} + 1;  // n bits: zeros, then code
        for (size_t i = 0; i < n; ++i) {
            const size_t b = bit + i;
            const auto mask = static_cast<unsigned char>(0x80u >> (b % 8));
            if ((code >> (n - 1 - i)) & 1u) {
                file[b / 8] |= mask;
            } else {
                file[b / 8] &= static_cast<unsigned char>(~mask);
            }
        }
    };
    put(at.WidthBit, widthMbs);
    put(at.HeightBit, heightUnits);
}

// ---- GIF

std::vector<GifImageBlock> GifImages(const Bytes& gif) {
    std::vector<GifImageBlock> images;
    // The header (6 bytes) and the logical screen descriptor (7 bytes) come before anything else.
    if (gif.size() < 13) return images;
    size_t at = 13;
    // A global colour table, when flagged, holds 2^(N+1) colours of 3 bytes: packed 0x81 gives N =
    // 1, so 12 bytes.
    if (gif[10] & 0x80) at += 3 * (size_t{2} << (gif[10] & 7));
    while (at < gif.size()) {
        if (gif[at] == 0x21) {
            // An extension is 0x21, a label byte, then sub-blocks.
            at = PastSubBlocks(gif, at + 2);
        } else if (gif[at] == 0x2C && at + 10 <= gif.size()) {
            GifImageBlock image;
            image.At = at;
            image.DataAt = at + 10;
            if (gif[at + 9] & 0x80) image.DataAt += 3 * (size_t{2} << (gif[at + 9] & 7));
            image.End = PastSubBlocks(gif, image.DataAt + 1);
            if (image.End > gif.size()) break;
            images.push_back(image);
            at = image.End;
        } else {
            // The trailer 0x3B, or any unknown byte, ends the list.
            break;
        }
    }
    return images;
}

Bytes ReplaceGifImageData(const Bytes& gif, const GifImageBlock& image, const Bytes& data) {
    // Keeps everything up to the code size byte; the old data from End onward is appended after
    // the new sub-blocks.
    Bytes b(gif.begin(), gif.begin() + static_cast<ptrdiff_t>(image.DataAt));
    // data[0] is the code size byte; with empty data the old code size byte is kept.
    b.push_back(data.empty() ? gif[image.DataAt] : data[0]);
    // Splits the rest into sub-blocks of 255 bytes: 600 bytes of data leave 599 to write, as 255,
    // 255 and 89.
    for (size_t at = 1; at < data.size(); at += 255) {
        const size_t n = std::min<size_t>(255, data.size() - at);
        b.push_back(static_cast<unsigned char>(n));
        b.insert(b.end(), data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
    }
    b.push_back(0);
    b.insert(b.end(), gif.begin() + static_cast<ptrdiff_t>(image.End), gif.end());
    return b;
}

Bytes GifLzw(const std::vector<unsigned char>& pixels, int codeSize) {
    Bytes out{static_cast<unsigned char>(codeSize)};
    // The clear code is 2^codeSize and the end code follows it; codes start one bit wider than
    // codeSize.
    const unsigned clear = 1u << codeSize, width = static_cast<unsigned>(codeSize) + 1;
    uint32_t bits = 0;
    unsigned held = 0;
    const auto put = [&](unsigned code) {
        // GIF packs codes least significant bit first, each full byte leaving from the bottom.
        bits |= code << held;
        for (held += width; held >= 8; held -= 8, bits >>= 8) out.push_back(static_cast<unsigned char>(bits));
    };
    // After a clear code the first literal adds no entry, each next one adds
    // one: clear - 2 literals keep the codes within `width` bits.
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (i % (clear - 2) == 0) put(clear);
        put(pixels[i]);
    }
    put(clear + 1);
    // Flushes the last partial byte, its high bits zero.
    if (held > 0) out.push_back(static_cast<unsigned char>(bits));
    return out;
}

Bytes AnimatedGif(int W, int H, const std::vector<std::vector<unsigned char>>& images) {
    const auto u16 = [](Bytes& b, int v) {
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
    };
    Bytes b{'G', 'I', 'F', '8', '9', 'a'};
    u16(b, W);
    u16(b, H);
    // Packed 0x81 flags a global table of 2^(1+1) = 4 colours; the background index and aspect
    // ratio are 0.
    b.insert(b.end(), {0x81, 0, 0});  // a global table of 4 colours
    for (const unsigned grey : {0x00u, 0x55u, 0xAAu, 0xFFu}) b.insert(b.end(), 3, static_cast<unsigned char>(grey));
    const std::string_view loop = "NETSCAPE2.0";
    b.insert(b.end(), {0x21, 0xFF, 11});
    b.insert(b.end(), loop.begin(), loop.end());
    // The loop sub-block: id 1, then a loop count of 0 (forever), then the terminator.
    b.insert(b.end(), {3, 1, 0, 0, 0});
    for (const std::vector<unsigned char>& pixels : images) {
        // Graphic control: disposal 1 (kept), a 10-hundredths delay, no transparent colour, then
        // the terminator.
        b.insert(b.end(), {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0});  // kept, 10 hundredths
        b.insert(b.end(), {0x2C, 0, 0, 0, 0});
        u16(b, W);
        u16(b, H);
        b.push_back(0);
        const Bytes lzw = GifLzw(pixels, 2);
        // DataAt and End both at the current end make ReplaceGifImageData append the code size,
        // the sub-blocks and the terminator there.
        GifImageBlock image{0, b.size(), b.size()};
        b = ReplaceGifImageData(b, image, lzw);
    }
    // The trailer ends the file.
    b.push_back(0x3B);
    return b;
}

}  // namespace ondel::damage
