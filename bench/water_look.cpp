// Not a benchmark: water over a video's frames, to look at, at a chosen
// water scale and light. Reads raw frames of four bytes a pixel (BGRA, as
// the ffmpeg program gives them with -pix_fmt bgra) from standard input and
// writes the rippled frames the same way to standard output, one every
// 1/RATE s of stream time, through StreamRipples as every surface does.
//
//   ffmpeg -i clip.mp4 -f rawvideo -pix_fmt bgra - |
//     build/bench/ondel_water_look 1920x1080 --rate 25 --water-scale auto --light on |
//     ffmpeg -f rawvideo -pix_fmt bgra -s 1920x1080 -r 25 -i - out-%04d.png
//
// Flags: --rate N (frames a second, 25), --seed N (1), --water-scale
// auto|N, --light on|off, --drops auto|design|steady, --drops-from
// rain|motion|both (rain), --threads N (0). It reports the water's choice
// on standard error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "animation/stream.h"
#include "animation/water.h"

namespace {

bool ReadAll(std::FILE* f, void* data, size_t bytes) { return std::fread(data, 1, bytes, f) == bytes; }

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 2) throw std::invalid_argument("usage: ondel_water_look WxH [flags]: see the source");
    ondel::StreamSettings settings;
    const std::string size = argv[1];
    settings.Width = std::stoi(size.substr(0, size.find('x')));
    settings.Height = std::stoi(size.substr(size.find('x') + 1));
    settings.Seed = 1;
    settings.Colorless = 3;  // BGRA
    double rate = 25;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i], value = argv[i + 1];
        if (flag == "--rate") {
            rate = std::stod(std::string(value));
        } else if (flag == "--seed") {
            settings.Seed = std::stoull(std::string(value));
        } else if (flag == "--water-scale") {
            settings.WaterScale = ondel::ParseWaterScale(flag, value);
        } else if (flag == "--light") {
            settings.Light = ondel::ParseLight(flag, value);
        } else if (flag == "--drops") {
            if (value != "auto") settings.Rule = value == "steady" ? ondel::DropRule::Steady : ondel::DropRule::Design;
        } else if (flag == "--drops-from") {
            settings.From = value == "motion" ? ondel::DropsFrom::Motion
                            : value == "both" ? ondel::DropsFrom::Both
                                              : ondel::DropsFrom::Rain;
        } else if (flag == "--threads") {
            settings.Threads = static_cast<unsigned>(std::stoul(std::string(value)));
        } else {
            throw std::invalid_argument("unknown flag " + std::string(flag));
        }
    }
    ondel::StreamRipples stream(settings);
    std::fprintf(stderr, "%dx%d: water scale %d (a field of %dx%d cells), %s drops, light %s\n", settings.Width,
                 settings.Height, stream.WaterScale(), stream.Water().FieldWidth, stream.Water().FieldHeight,
                 stream.Rule() == ondel::DropRule::Design ? "design" : "steady", stream.Light() ? "on" : "off");
    const size_t pixels = static_cast<size_t>(settings.Width) * static_cast<size_t>(settings.Height);
    std::vector<uint32_t> in(pixels), out(pixels);
    const ptrdiff_t stride = 4 * ptrdiff_t{settings.Width};
    for (int64_t n = 0; ReadAll(stdin, in.data(), 4 * pixels); ++n) {
        stream.Step({in.data(), settings.Width, settings.Height, stride, ondel::RowOrder::TopFirst},
                    {out.data(), settings.Width, settings.Height, stride, ondel::RowOrder::TopFirst},
                    static_cast<int64_t>(static_cast<double>(n) * 1e6 / rate));
        if (std::fwrite(out.data(), 4, pixels, stdout) != pixels) return 1;
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "ondel_water_look: %s\n", e.what());
    return 2;
}
