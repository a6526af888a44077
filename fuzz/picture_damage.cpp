// picture_damage: damaged pictures made with the formats' structure in mind,
// each decoded at once. Where libFuzzer flips bytes at random, every case
// here is one kind of damage that a decoder must refuse: a file cut short,
// cut and closed again, a header field no writer sets, an offset into the
// headers, a colour table too small for its pixels, a chunk longer than the
// file, data after the image, an extension block of the wrong size. Each
// takes a valid picture (the small ones in tests/pictures, and any others
// given) and draws its parameters at random.
//
// A case that decodes is a fault: it is written to the --keep folder and
// named on standard output, and the run ends with status 1. A case that
// crashes the decoder (a sanitizer's report in the fuzz build, or a signal)
// is written there as crash-case before the program dies. Faults become
// rows of the picture tests' regression table once fixed.
//
//   picture_damage [--seconds S] [--seed N] [--keep DIR] [--corpus DIR] PICTURE_OR_DIR...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "damage.h"
#include "generator.h"
#include "picture/picture.h"

namespace ondel::damage {
namespace {

namespace fs = std::filesystem;

// The case being decoded, for a crash to leave behind: written with plain
// system calls, from a signal handler or a sanitizer's last words.
using Rng = std::mt19937_64;

// Far below the tool's limit, as in the fuzz target.
constexpr int64_t kPixels = int64_t{1} << 22;

struct Source {
    std::string Name;
    PictureFormat Format;
    Bytes File;
};

size_t Uniform(Rng& rng, size_t low, size_t high) {  // low to high, both included
    return std::uniform_int_distribution<size_t>(low, high)(rng);
}

template <typename T>
const T& Pick(Rng& rng, const std::vector<T>& from) {
    return from[Uniform(rng, 0, from.size() - 1)];
}

// A kind of damage: from a valid file of its format, a damaged one and the
// words for what was done, or nothing when the file has no place for it.
struct Damage {
    std::string_view Name;
    PictureFormat Format;
    std::function<std::optional<Bytes>(const Bytes&, Rng&, std::string&)> Make;
};

std::string At(size_t offset) { return " at byte " + std::to_string(offset); }

// ---- JPEG

// The file coded anew in one of the ways a decoder reads differently.
struct Recoding {
    Bytes File;
    bool Arithmetic;
};

Recoding Recoded(const Bytes& jpeg, Rng& rng, std::string& what) {
    static const std::vector<std::pair<const char*, JpegCoding>> kCodings = {
        {"as it is", {}},
        {"arithmetic", {true, false, 0}},
        {"arithmetic, progressive", {true, true, 0}},
        {"arithmetic, restart every 3 MCUs", {true, false, 3}},
        {"arithmetic, grey", {true, false, 0, true}},
        {"Huffman, restart every 3 MCUs", {false, false, 3}},
        {"Huffman, progressive", {false, true, 0}},
    };
    const auto& [name, coding] = Pick(rng, kCodings);
    what += std::string(name) + ", ";
    return {name == std::string_view("as it is") ? jpeg : RecodeJpeg(jpeg, coding), coding.Arithmetic};
}

std::optional<Bytes> JpegCutAndClosed(const Bytes& jpeg, Rng& rng, std::string& what) {
    const auto [file, arithmetic] = Recoded(jpeg, rng, what);
    const std::vector<size_t> scans = JpegScanStarts(file);
    if (scans.empty()) return std::nullopt;
    const size_t scan = Uniform(rng, 0, scans.size() - 1);
    const Span data = JpegScanData(file, scans[scan]);
    // Arithmetic-coded data may lose its last bytes unseen
    // (doc/ondel-render.md): the cut leaves a quarter of the scan's data out
    // at least, and the scan must be long enough for the rest to need more
    // made-up bytes than are allowed.
    if (arithmetic && data.End - data.Begin < 2000) return std::nullopt;
    const size_t last = arithmetic ? data.End - (data.End - data.Begin) / 4 : data.End - 1;
    const size_t cut = Uniform(rng, data.Begin, last);
    what += "scan " + std::to_string(scan + 1) + " of " + std::to_string(scans.size()) + " cut" + At(cut) +
            " of its data " + std::to_string(data.Begin) + " to " + std::to_string(data.End) + ", closed";
    return CutAndClose(file, cut);
}

std::optional<Bytes> JpegSegmentTooLong(const Bytes& jpeg, Rng& rng, std::string& what) {
    // A marker segment before the first scan claims more bytes than follow.
    const std::vector<size_t> scans = JpegScanStarts(jpeg);
    std::vector<size_t> segments;
    for (size_t i = 2; !scans.empty() && i < scans[0]; i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]))
        segments.push_back(i);
    if (segments.empty()) return std::nullopt;
    const size_t at = Pick(rng, segments);
    Bytes b = Cut(jpeg, Uniform(rng, at + 4, std::min(jpeg.size(), at + 65000)));
    const size_t length = Uniform(rng, b.size() - at - 1, 65535);
    b[at + 2] = static_cast<unsigned char>(length >> 8);
    b[at + 3] = static_cast<unsigned char>(length);
    what = "the marker segment" + At(at) + " claiming " + std::to_string(length) + " bytes, " +
           std::to_string(b.size() - at - 2) + " left";
    return b;
}

// ---- PNG

std::optional<Bytes> PngChunkTooLong(const Bytes& png, Rng& rng, std::string& what) {
    std::vector<PngChunk> chunks = ReadPngChunks(png);
    const size_t index = Uniform(rng, 0, chunks.size() - 1);
    Bytes b = WritePng(std::vector<PngChunk>(chunks.begin(), chunks.begin() + static_cast<ptrdiff_t>(index + 1)));
    const size_t at = b.size() - 12 - chunks[index].Data.size();
    b.resize(at + 8 + Uniform(rng, 0, chunks[index].Data.size()));  // cut inside the chunk's data
    const auto length = static_cast<uint32_t>(Uniform(rng, b.size(), 0x7FFFFFFF));
    PutBigEndian32(b, at, length);
    what = chunks[index].Type + " chunk claiming " + std::to_string(length) + " bytes in a file of " + std::to_string(b.size());
    return b;
}

std::optional<Bytes> PngIendWithData(const Bytes& png, Rng& rng, std::string& what) {
    std::vector<PngChunk> chunks = ReadPngChunks(png);
    chunks.back().Data.assign(Uniform(rng, 1, 16), static_cast<unsigned char>(Uniform(rng, 0, 255)));
    what = "IEND with " + std::to_string(chunks.back().Data.size()) + " bytes";
    return WritePng(chunks);
}

std::optional<Bytes> PngIdatAfterTheImage(const Bytes& png, Rng& rng, std::string& what) {
    std::vector<PngChunk> chunks = ReadPngChunks(png);
    size_t last = 0;
    for (size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].Type == "IDAT") last = i;
    PngChunk extra{"IDAT", {}};
    switch (Uniform(rng, 0, 2)) {
        case 0: extra = chunks[last]; what = "the last IDAT twice"; break;
        case 1: extra.Data = Deflate(Bytes(Uniform(rng, 1, 64), 0)); what = "an IDAT of a zlib stream of its own after the last"; break;
        default:  // bytes after the stream's end, inside the last IDAT
            chunks[last].Data.insert(chunks[last].Data.end(), Uniform(rng, 1, 16), static_cast<unsigned char>(Uniform(rng, 0, 255)));
            what = "bytes after the zlib stream in the last IDAT";
            return WritePng(chunks);
    }
    chunks.insert(chunks.begin() + static_cast<ptrdiff_t>(last + 1), extra);
    return WritePng(chunks);
}

std::optional<Bytes> PngExtraCompressedData(const Bytes& png, Rng& rng, std::string& what) {
    const std::vector<PngChunk> chunks = ReadPngChunks(png);
    Bytes rows = PngRows(chunks);
    const size_t extra = Uniform(rng, 1, 200);
    rows.insert(rows.end(), extra, static_cast<unsigned char>(Uniform(rng, 0, 4)));
    what = std::to_string(extra) + " bytes of rows past the image, compressed with it";
    return WritePng(WithIdat(chunks, Deflate(rows)));
}

std::optional<Bytes> PngPaletteIndexBeyond(const Bytes&, Rng& rng, std::string& what) {
    const int depth = static_cast<int>(std::vector<size_t>{1, 2, 4, 8}[Uniform(rng, 0, 3)]);
    const int most = 1 << depth;
    if (most < 2) return std::nullopt;
    const int entries = static_cast<int>(Uniform(rng, 1, static_cast<size_t>(most) - 1));
    const auto beyond = static_cast<unsigned>(Uniform(rng, static_cast<size_t>(entries), static_cast<size_t>(most) - 1));
    const int w = static_cast<int>(Uniform(rng, 1, 20)), h = static_cast<int>(Uniform(rng, 1, 9));
    std::vector<unsigned> indexes(static_cast<size_t>(w * h), 0);
    indexes[Uniform(rng, 0, indexes.size() - 1)] = beyond;
    what = std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(depth) + " bits, " +
           std::to_string(entries) + " palette entries, a pixel of index " + std::to_string(beyond);
    return PalettePng(w, h, depth, entries, indexes);
}

// ---- BMP

bool HasWindowsHeader(const Bytes& bmp) { return GetLittleEndian(bmp, kBmpHeaderSize, 4) >= 40; }

std::optional<Bytes> BmpOffsetInside(const Bytes& bmp, Rng& rng, std::string& what) {
    const size_t start = GetLittleEndian(bmp, kBmpPixelOffset, 4);
    Bytes b = bmp;
    const auto offset = static_cast<uint32_t>(Uniform(rng, 0, start - 1));
    PutLittleEndian(b, kBmpPixelOffset, offset, 4);
    what = "pixel data said to start at byte " + std::to_string(offset) + " instead of " + std::to_string(start);
    return b;
}

std::optional<Bytes> BmpColourTableIntoPixels(const Bytes& bmp, Rng& rng, std::string& what) {
    // A file without a colour table given a bit count that needs one.
    if (!HasWindowsHeader(bmp) || GetLittleEndian(bmp, kBmpBitCount, 2) <= 8) return std::nullopt;
    if (GetLittleEndian(bmp, kBmpPixelOffset, 4) != kBmpFileHeader + GetLittleEndian(bmp, kBmpHeaderSize, 4)) return std::nullopt;
    Bytes b = bmp;
    const auto bits = static_cast<uint32_t>(std::vector<size_t>{1, 4, 8}[Uniform(rng, 0, 2)]);
    PutLittleEndian(b, kBmpBitCount, bits, 2);
    PutLittleEndian(b, 30, 0, 4);  // no bit masks
    what = "bit count set to " + std::to_string(bits) + ", its colour table running into the pixels";
    return b;
}

std::optional<Bytes> BmpHeaderSize(const Bytes& bmp, Rng& rng, std::string& what) {
    static const std::vector<uint32_t> kKnown = {12, 40, 52, 56, 64, 108, 124};
    uint32_t size = 0;
    do size = static_cast<uint32_t>(Uniform(rng, 0, 200));
    while (std::find(kKnown.begin(), kKnown.end(), size) != kKnown.end());
    Bytes b = bmp;
    PutLittleEndian(b, kBmpHeaderSize, size, 4);
    what = "header size " + std::to_string(size);
    return b;
}

std::optional<Bytes> BmpPlanes(const Bytes& bmp, Rng& rng, std::string& what) {
    Bytes b = bmp;
    const auto planes = static_cast<uint32_t>(Uniform(rng, 0, 65534));
    if (planes == 1) return std::nullopt;
    PutLittleEndian(b, HasWindowsHeader(bmp) ? kBmpPlanes : 22, planes, 2);
    what = std::to_string(planes) + " planes";
    return b;
}

std::optional<Bytes> BmpFewColours(const Bytes& bmp, Rng& rng, std::string& what) {
    // Fewer colours than the pixels use: every test picture uses its first two.
    if (!HasWindowsHeader(bmp) || GetLittleEndian(bmp, kBmpBitCount, 2) > 8) return std::nullopt;
    Bytes b = bmp;
    PutLittleEndian(b, kBmpColoursUsed, 1, 4);
    (void)rng;
    what = "a colour table of one colour";
    return b;
}

// ---- GIF

std::optional<Bytes> GifExtensionSize(const Bytes& gif, Rng& rng, std::string& what) {
    const unsigned char label = Uniform(rng, 0, 1) ? 0xF9 : 0xFF;
    const size_t at = GifExtension(gif, label);
    if (at == 0) return std::nullopt;
    const size_t right = label == 0xF9 ? 4 : 11;
    size_t size = right;
    while (size == right) size = Uniform(rng, 0, 255);
    what = std::string(label == 0xF9 ? "graphic control" : "application") + " extension of " + std::to_string(size) +
           " bytes";
    return ResizeGifExtension(gif, at, size);
}

std::optional<Bytes> GifCodeSize(const Bytes& gif, Rng& rng, std::string& what) {
    Bytes b = gif;
    const size_t image = GifImage(b), flags = b.at(image + 9);
    const auto size = static_cast<unsigned char>(Uniform(rng, 12, 255));
    b.at(image + 10 + (flags & 0x80 ? 3 * (size_t{2} << (flags & 7)) : 0)) = size;  // after any local colour table
    what = "LZW code size " + std::to_string(size);
    return b;
}

std::optional<Bytes> GifCutAfterDescriptor(const Bytes& gif, Rng&, std::string& what) {
    what = "cut right after its image descriptor";
    return Cut(gif, GifImage(gif) + 10);
}

// ---- Any format

std::optional<Bytes> CutShort(const Bytes& file, Rng& rng, std::string& what) {
    const size_t size = Uniform(rng, 0, file.size() - 1);
    what = "cut to " + std::to_string(size) + " of " + std::to_string(file.size()) + " bytes";
    return Cut(file, size);
}

std::vector<Damage> Damages() {
    using F = PictureFormat;
    std::vector<Damage> d = {
        {"jpeg-cut-and-closed", F::Jpeg, JpegCutAndClosed},
        {"jpeg-segment-too-long", F::Jpeg, JpegSegmentTooLong},
        {"png-chunk-too-long", F::Png, PngChunkTooLong},
        {"png-iend-with-data", F::Png, PngIendWithData},
        {"png-idat-after-the-image", F::Png, PngIdatAfterTheImage},
        {"png-extra-compressed-data", F::Png, PngExtraCompressedData},
        {"png-palette-index-beyond", F::Png, PngPaletteIndexBeyond},
        {"bmp-offset-inside", F::Bmp, BmpOffsetInside},
        {"bmp-colour-table-into-pixels", F::Bmp, BmpColourTableIntoPixels},
        {"bmp-header-size", F::Bmp, BmpHeaderSize},
        {"bmp-planes", F::Bmp, BmpPlanes},
        {"bmp-few-colours", F::Bmp, BmpFewColours},
        {"gif-extension-size", F::Gif, GifExtensionSize},
        {"gif-code-size", F::Gif, GifCodeSize},
        {"gif-cut-after-descriptor", F::Gif, GifCutAfterDescriptor},
    };
    for (F format : {F::Jpeg, F::Png, F::Bmp, F::Gif}) d.push_back({"cut-short", format, CutShort});
    return d;
}

std::string Extension(PictureFormat format) {
    switch (format) {
        case PictureFormat::Jpeg: return ".jpg";
        case PictureFormat::Png: return ".png";
        case PictureFormat::Bmp: return ".bmp";
        case PictureFormat::Gif: return ".gif";
    }
    return "";
}

std::vector<Source> LoadSources(const std::vector<std::string>& paths) {
    std::vector<Source> sources;
    const auto add = [&](const fs::path& path) {
        Bytes file = ReadFile(path);
        const auto format = SniffPictureFormat(file);
        try {
            if (format) DecodePicture(file, kPixels);  // valid pictures only: the damage is ours
        } catch (const PictureError&) {
            return;
        }
        if (format) sources.push_back({path.filename().string(), *format, std::move(file)});
    };
    ForEachFile(paths, add);
    return sources;
}

int Main(int argc, char** argv) {
    const std::optional<GeneratorOptions> options = ParseGeneratorOptions("picture_damage", argc, argv);
    if (!options) return 2;
    const auto& [seconds, seed, keep, corpus, paths] = *options;
    const std::vector<Source> sources = LoadSources(paths);
    if (sources.empty()) {
        std::fprintf(stderr, "picture_damage: no valid picture among the files given\n");
        return 2;
    }
    if (!keep.empty()) SaveCrashCasesAt(keep / "crash-case");

    const std::vector<Damage> damages = Damages();
    std::vector<size_t> made(damages.size()), faults(damages.size());
    Rng rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int64_t cases = 0;
    while (std::chrono::steady_clock::now() < end) {
        const Source& source = Pick(rng, sources);
        const size_t kind = Uniform(rng, 0, damages.size() - 1);
        const Damage& damage = damages[kind];
        if (damage.Format != source.Format) continue;
        std::string what;
        const std::optional<Bytes> file = damage.Make(source.File, rng, what);
        if (!file) continue;
        ++cases;
        ++made[kind];
        const std::string ext = Extension(source.Format);
        Trying(&*file);
        // One case of each kind and source for libFuzzer to start from.
        if (!corpus.empty() && made[kind] <= sources.size())
            SaveFile(corpus / (std::string(damage.Name) + "-" + std::to_string(made[kind]) + ext), *file);
        try {
            DecodePicture(*file, kPixels);
        } catch (const PictureError&) {
            continue;  // refused, as it should be
        }
        ++faults[kind];
        std::string saved;
        if (!keep.empty()) {
            const fs::path path = keep / ("accepted-" + std::string(damage.Name) + "-" + std::to_string(cases) + ext);
            SaveFile(path, *file);
            saved = " (" + path.string() + ")";
        }
        std::printf("accepted: %s of %s: %s%s\n", std::string(damage.Name).c_str(), source.Name.c_str(), what.c_str(),
                    saved.c_str());
    }
    Trying(nullptr);

    size_t total = 0;
    for (size_t k = 0; k < damages.size(); ++k) total += faults[k];
    std::printf("picture_damage: %lld damaged pictures from %zu sources in %.0f s (seed %llu), %zu accepted\n",
                static_cast<long long>(cases), sources.size(), seconds, static_cast<unsigned long long>(seed), total);
    return total == 0 ? 0 : 1;
}

}  // namespace
}  // namespace ondel::damage

int main(int argc, char** argv) { return ondel::damage::Main(argc, argv); }
