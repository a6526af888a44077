// video_damage: damaged videos made with their containers' structure in
// mind, each read at once by the video reader as ondel-render reads it
// (an animated GIF checked by the picture decoder first). Where libFuzzer
// flips bytes at random, every case here is one kind of damage found in
// the wild or in a crafted file: MP4 boxes of another size and a sample
// entry of another picture size; Matroska blocks and clusters of an unknown,
// empty or wrong size; AVI index entries past the file, chunks claiming
// more than they hold, frames renamed away; an H.264 sequence parameter set
// of another picture size; animated GIFs damaged after their first image.
// Each takes a valid video (those scripts/make-test-videos makes, and any
// others given) and draws its parameters at random.
//
// The reader must refuse such a file or give every frame its source gives:
// a case that plays with fewer frames (frames lost in silence), or any
// case of a kind that must be refused, is a fault (a Matroska block longer
// than it holds cannot be told from a whole file, and only crashes count): written to the --keep
// folder and named on standard output, and the run ends with status 1. A
// case that crashes (a sanitizer's report in the fuzz build, or a signal)
// is written there as video-crash-case before the program dies. Faults
// become rows of the video tests' table (tests/hostile_video_test.cpp) once
// fixed.
//
//   video_damage [--seconds S] [--seed N] [--keep DIR] [--corpus DIR] VIDEO_OR_DIR...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "picture/picture.h"
#include "video/reader.h"
#include "generator.h"
#include "video_damage.h"

namespace ondel::damage {
namespace {

namespace fs = std::filesystem;
using Rng = std::mt19937_64;

// Far below the tool's limits, as in the fuzz target.
constexpr VideoLimits kLimits{int64_t{1} << 22, 256};

size_t Uniform(Rng& rng, size_t low, size_t high) { return std::uniform_int_distribution<size_t>(low, high)(rng); }

struct Source {
    std::string Name;
    VideoContainer Container;
    Bytes File;
    int64_t Frames = 0;
};

// Frames the reader gives, or nullopt when it refuses the file.
std::optional<int64_t> Read(const Bytes& file, VideoContainer container) {
    try {
        if (container == VideoContainer::Gif) DecodePicture(file, kLimits.MaxPixels);
        VideoReader reader(container, std::span<const unsigned char>(file), kLimits);
        reader.Audio().Accept();
        std::vector<int32_t> pixels(static_cast<size_t>(reader.Info().Width) * static_cast<size_t>(reader.Info().Height));
        int64_t micros = 0;
        while (reader.Next(pixels, micros)) {
            while (reader.Audio().Take(reader.FramesRead() + 1)) {
            }
        }
        return reader.FramesRead();
    } catch (const VideoError&) {
    } catch (const PictureError&) {
    }
    return std::nullopt;
}

// What a reading must make of a kind of damage: refuse the file, or give
// every frame or refuse it; or, for damage that cannot be seen
// (doc/ondel-render.md says which), only not crash.
enum class Expect { Refused, NoFrameLost, Unseen };

// A kind of damage: made from a source's bytes, or nullopt when the source
// has nothing it applies to.
struct Damage {
    std::string_view Name;
    VideoContainer Container;
    Expect Reading;
    std::optional<Bytes> (*Make)(const Bytes& file, Rng& rng, std::string& what);
};

// ---- MP4

std::optional<Bytes> Mp4EntrySize(const Bytes& mp4, Rng& rng, std::string& what) {
    if (Mp4VisualEntry(mp4) == 0) return std::nullopt;
    Bytes b = mp4;
    const auto w = static_cast<uint16_t>(Uniform(rng, 1, 200)), h = static_cast<uint16_t>(Uniform(rng, 1, 200));
    // Within a macroblock smaller, the header crops the stream's pictures,
    // as FFmpeg's H.264 decoder takes it: not damage.
    const uint32_t was = GetBigEndian32(mp4, Mp4VisualEntry(mp4) + 32), W = was >> 16, H = was & 0xFFFF;
    if (w <= W && W - w < 16 && h <= H && H - h < 16) return std::nullopt;
    SetMp4EntrySize(b, w, h);
    what = "sample entry of " + std::to_string(w) + "x" + std::to_string(h);
    return b;
}

std::optional<Bytes> Mp4BoxSize(const Bytes& mp4, Rng& rng, std::string& what) {
    const std::vector<Mp4Box> boxes = Mp4Boxes(mp4);
    if (boxes.empty()) return std::nullopt;
    const Mp4Box& box = boxes[Uniform(rng, 0, boxes.size() - 1)];
    Bytes b = mp4;
    const auto size = static_cast<uint32_t>(Uniform(rng, 0, 2 * box.Size + 16));
    PutBigEndian32(b, box.At, size);
    what = "box " + std::string(reinterpret_cast<const char*>(&mp4[box.At + 4]), 4) + " at " + std::to_string(box.At) +
           " of size " + std::to_string(size) + " for " + std::to_string(box.Size);
    return b;
}

// ---- Matroska

std::optional<Bytes> EbmlSize(const Bytes& mkv, uint32_t id, Rng& rng, std::string& what, uint64_t size) {
    const std::vector<EbmlElement> elements = EbmlElements(mkv);
    int count = 0;
    for (const EbmlElement& e : elements) count += e.Id == id;
    if (count == 0) return std::nullopt;
    const EbmlElement e = *FindEbml(elements, id, static_cast<int>(Uniform(rng, 0, static_cast<size_t>(count) - 1)));
    // A size the field's bytes can hold.
    if (size != std::numeric_limits<uint64_t>::max() && size >= (uint64_t{1} << (7 * e.SizeLength)) - 1)
        return std::nullopt;
    Bytes b = mkv;
    SetEbmlSize(b, e, size);
    what = "element " + std::to_string(e.Id) + " at " + std::to_string(e.At) + " of size " +
           (size == std::numeric_limits<uint64_t>::max() ? "unknown" : std::to_string(size)) + " for " +
           std::to_string(e.Size);
    return b;
}

std::optional<Bytes> MkvBlockUnknown(const Bytes& mkv, Rng& rng, std::string& what) {
    return EbmlSize(mkv, kEbmlSimpleBlock, rng, what, std::numeric_limits<uint64_t>::max());
}
std::optional<Bytes> MkvBlockEmpty(const Bytes& mkv, Rng& rng, std::string& what) {
    return EbmlSize(mkv, kEbmlSimpleBlock, rng, what, 0);
}
std::optional<Bytes> MkvBlockLonger(const Bytes& mkv, Rng& rng, std::string& what) {
    return EbmlSize(mkv, kEbmlSimpleBlock, rng, what, Uniform(rng, 1, 4000));
}
std::optional<Bytes> MkvClusterShort(const Bytes& mkv, Rng& rng, std::string& what) {
    const std::vector<EbmlElement> elements = EbmlElements(mkv);
    const std::optional<EbmlElement> last = FindEbml(elements, kEbmlCluster, -1);
    if (!last || last->Size < 2 || last->Size == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    const uint64_t size = last->Size - Uniform(rng, 1, std::min<uint64_t>(last->Size - 1, 64));
    Bytes b = mkv;
    SetEbmlSize(b, *last, size);
    what = "last cluster of size " + std::to_string(size) + " for " + std::to_string(last->Size);
    return b;
}

// ---- AVI

std::optional<Bytes> AviIndexPast(const Bytes& avi, Rng& rng, std::string& what) {
    const std::optional<RiffChunk> index = FindRiff(RiffChunks(avi), "idx1");
    if (!index || index->Size < 16) return std::nullopt;
    const size_t n = Uniform(rng, 0, index->Size / 16 - 1);
    Bytes b = avi;
    const auto offset = static_cast<uint32_t>(Uniform(rng, avi.size(), 0xFFFFFFFF));
    PutLittleEndian(b, AviIndexEntry(avi, n) + 8, offset, 4);
    what = "index entry " + std::to_string(n) + " at offset " + std::to_string(offset);
    return b;
}

std::optional<Bytes> AviChunkClaimsMore(const Bytes& avi, Rng& rng, std::string& what) {
    const std::vector<RiffChunk> chunks = RiffChunks(avi);
    if (chunks.size() < 2) return std::nullopt;
    const RiffChunk& c = chunks[Uniform(rng, 1, chunks.size() - 1)];  // not the RIFF chunk itself
    Bytes b = avi;
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{c.Size} * Uniform(rng, 2, 4) + 8, 0xFFFFFFF0));
    SetRiffSize(b, c, size);
    what = "chunk at " + std::to_string(c.At) + " claiming " + std::to_string(size) + " for " + std::to_string(c.Size);
    return b;
}

std::optional<Bytes> AviFrameRenamed(const Bytes& avi, Rng& rng, std::string& what) {
    const std::vector<RiffChunk> chunks = RiffChunks(avi);
    std::vector<const RiffChunk*> frames;
    for (const RiffChunk& c : chunks)
        if ((c.Id >> 16) == (FourCc("00dc") >> 16) && c.Size > 0) frames.push_back(&c);
    if (frames.empty()) return std::nullopt;
    const RiffChunk& c = *frames[Uniform(rng, 0, frames.size() - 1)];
    Bytes b = avi;
    PutLittleEndian(b, c.At, FourCc("09dc"), 4);
    what = "frame chunk at " + std::to_string(c.At) + " renamed";
    return b;
}

// ---- H.264

std::optional<Bytes> SpsPictureSize(const Bytes& file, Rng& rng, std::string& what) {
    const SpsSize at = FindSpsSize(file);
    if (!at.Found) return std::nullopt;
    // Another value of as many bits: 2^k - 1 up to 2^(k+1) - 2.
    const auto other = [&](uint32_t v) {
        const size_t k = (ExpGolombBits(v) - 1) / 2;
        const uint32_t low = (uint32_t{1} << k) - 1, high = (uint32_t{2} << k) - 2;
        return static_cast<uint32_t>(Uniform(rng, low, high));
    };
    const uint32_t w = other(at.WidthMbs), h = other(at.HeightUnits);
    if (w == at.WidthMbs && h == at.HeightUnits) return std::nullopt;
    Bytes b = file;
    SetSpsSize(b, at, w, h);
    what = "SPS of " + std::to_string(w + 1) + "x" + std::to_string(h + 1) + " macroblocks for " +
           std::to_string(at.WidthMbs + 1) + "x" + std::to_string(at.HeightUnits + 1);
    return b;
}

// ---- Animated GIF

std::optional<Bytes> GifLaterImage(const Bytes& gif, Rng& rng, std::string& what) {
    const std::vector<GifImageBlock> images = GifImages(gif);
    if (images.size() < 2) return std::nullopt;
    const size_t n = Uniform(rng, 1, images.size() - 1);
    const GifImageBlock& image = images[n];
    const uint32_t W = GetLittleEndian(gif, image.At + 5, 2), H = GetLittleEndian(gif, image.At + 7, 2);
    if (W == 0 || H == 0) return std::nullopt;
    const int codeSize = gif[image.DataAt] >= 2 && gif[image.DataAt] <= 8 ? gif[image.DataAt] : 2;
    switch (Uniform(rng, 0, 3)) {
        case 0: {  // its data ends early
            const size_t pixels = Uniform(rng, 0, size_t{W} * H - 1);
            what = "image " + std::to_string(n + 1) + " of " + std::to_string(pixels) + " pixels for " +
                   std::to_string(W * H);
            return ReplaceGifImageData(gif, image, GifLzw(std::vector<unsigned char>(pixels, 0), codeSize));
        }
        case 1: {  // garbage
            Bytes data{static_cast<unsigned char>(codeSize)};
            for (size_t i = Uniform(rng, 1, 64); i > 0; --i) data.push_back(static_cast<unsigned char>(rng()));
            what = "image " + std::to_string(n + 1) + " of garbage";
            return ReplaceGifImageData(gif, image, data);
        }
        case 2: {  // its descriptor, then the trailer
            Bytes b(gif.begin(), gif.begin() + static_cast<ptrdiff_t>(image.DataAt));
            b.push_back(0x3B);
            what = "image " + std::to_string(n + 1) + " without data";
            return b;
        }
        default: {  // past the screen
            Bytes b = gif;
            const uint32_t screen = GetLittleEndian(gif, 6, 2);
            const auto left = static_cast<uint32_t>(Uniform(rng, screen - std::min(screen, W) + 1, screen + 8));
            PutLittleEndian(b, image.At + 1, left, 2);
            what = "image " + std::to_string(n + 1) + " at left " + std::to_string(left) + " on a screen " +
                   std::to_string(screen) + " wide";
            return b;
        }
    }
}

// ---- Any container

std::optional<Bytes> CutShort(const Bytes& file, Rng& rng, std::string& what) {
    const size_t size = Uniform(rng, file.size() / 2, file.size() - 1);
    what = "cut to " + std::to_string(size) + " of " + std::to_string(file.size()) + " bytes";
    return Cut(file, size);
}

std::vector<Damage> Damages() {
    using C = VideoContainer;
    using enum Expect;
    std::vector<Damage> d = {
        {"mp4-entry-size", C::Mp4, Refused, Mp4EntrySize},
        {"mp4-box-size", C::Mp4, NoFrameLost, Mp4BoxSize},
        {"mkv-block-unknown-size", C::Matroska, NoFrameLost, MkvBlockUnknown},
        {"mkv-block-empty", C::Matroska, NoFrameLost, MkvBlockEmpty},
        {"mkv-block-longer", C::Matroska, Unseen, MkvBlockLonger},
        {"mkv-cluster-short", C::Matroska, NoFrameLost, MkvClusterShort},
        {"avi-index-past-the-end", C::Avi, Refused, AviIndexPast},
        {"avi-chunk-claims-more", C::Avi, NoFrameLost, AviChunkClaimsMore},
        {"avi-frame-renamed", C::Avi, Refused, AviFrameRenamed},
        {"gif-later-image", C::Gif, Refused, GifLaterImage},
    };
    for (C container : {C::Mp4, C::Matroska}) d.push_back({"sps-picture-size", container, Refused, SpsPictureSize});
    for (C container : {C::Mp4, C::Matroska, C::Avi, C::Gif}) d.push_back({"cut-short", container, NoFrameLost, CutShort});
    return d;
}

std::string Extension(VideoContainer container) {
    switch (container) {
        case VideoContainer::Mp4: return ".mp4";
        case VideoContainer::Matroska: return ".mkv";
        case VideoContainer::Avi: return ".avi";
        case VideoContainer::Gif: return ".gif";
    }
    return "";
}

std::vector<Source> LoadSources(const std::vector<std::string>& paths) {
    std::vector<Source> sources;
    const auto add = [&](const fs::path& path) {
        Bytes file = ReadFile(path);
        const std::optional<VideoContainer> container = SniffVideo(file);
        if (!container) return;
        // Valid videos only: the damage is ours.
        const std::optional<int64_t> frames = Read(file, *container);
        if (frames) sources.push_back({path.filename().string(), *container, std::move(file), *frames});
    };
    ForEachFile(paths, add);
    return sources;
}

int Main(int argc, char** argv) {
    const std::optional<GeneratorOptions> options = ParseGeneratorOptions("video_damage", argc, argv);
    if (!options) return 2;
    const auto& [seconds, seed, keep, corpus, paths] = *options;
    const std::vector<Source> sources = LoadSources(paths);
    if (sources.empty()) {
        std::fprintf(stderr, "video_damage: no valid video among the files given\n");
        return 2;
    }
    if (!keep.empty()) SaveCrashCasesAt(keep / "video-crash-case");

    const std::vector<Damage> damages = Damages();
    std::vector<size_t> made(damages.size()), faults(damages.size());
    Rng rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int64_t cases = 0;
    while (std::chrono::steady_clock::now() < end) {
        const Source& source = sources[Uniform(rng, 0, sources.size() - 1)];
        const size_t kind = Uniform(rng, 0, damages.size() - 1);
        const Damage& damage = damages[kind];
        if (damage.Container != source.Container) continue;
        std::string what;
        const std::optional<Bytes> file = damage.Make(source.File, rng, what);
        if (!file || *file == source.File) continue;
        ++cases;
        ++made[kind];
        const std::string ext = Extension(source.Container);
        Trying(&*file);
        if (!corpus.empty() && made[kind] <= sources.size())
            SaveFile(corpus / (std::string(damage.Name) + "-" + std::to_string(made[kind]) + ext), *file);
        const std::optional<int64_t> frames = Read(*file, source.Container);
        if (!frames || damage.Reading == Expect::Unseen ||
            (damage.Reading == Expect::NoFrameLost && *frames >= source.Frames))
            continue;
        ++faults[kind];
        std::string saved;
        if (!keep.empty()) {
            const fs::path path = keep / ("accepted-" + std::string(damage.Name) + "-" + std::to_string(cases) + ext);
            SaveFile(path, *file);
            saved = " (" + path.string() + ")";
        }
        std::printf("accepted: %s of %s: %s: %lld of its %lld frames%s\n", std::string(damage.Name).c_str(),
                    source.Name.c_str(), what.c_str(), static_cast<long long>(*frames),
                    static_cast<long long>(source.Frames), saved.c_str());
        std::fflush(stdout);
    }
    Trying(nullptr);

    size_t total = 0;
    for (size_t k = 0; k < damages.size(); ++k) total += faults[k];
    std::printf("video_damage: %lld damaged videos from %zu sources in %.0f s (seed %llu), %zu accepted\n",
                static_cast<long long>(cases), sources.size(), seconds, static_cast<unsigned long long>(seed), total);
    return total == 0 ? 0 : 1;
}

}  // namespace
}  // namespace ondel::damage

int main(int argc, char** argv) { return ondel::damage::Main(argc, argv); }
