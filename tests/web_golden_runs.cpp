// Writes the golden runs for the web module's tests, which run under node
// and cannot decode the built-in picture there: into the folder given, for
// each run its picture laid out as ondel-render lays it out (RGBA, top row
// first, as a canvas holds it) in run-<i>.rgba, and runs.json with each
// run's size, seed, frames and the --hash lines it must give; and likewise
// the table every surface judges alike (surface_rules.h) in rule-<i>.rgba
// and rules.json, with the sentence a refused size gets.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "animation/assets.h"
#include "animation/background.h"
#include "animation/settings.h"
#include "golden_runs.h"
#include "surface_rules.h"

namespace {

// A picture laid out at w x h as ondel-render lays it out, RGBA top row first.
void WriteLaidOut(const std::string& path, const ondel::Picture& picture, int32_t w, int32_t h) {
    const std::vector<int32_t> background = ondel::ComposeBackground(picture, w, h, ondel::kFrmOndel.BackColor);
    std::vector<unsigned char> rgba;
    rgba.reserve(4 * background.size());
    for (int32_t t = 0; t < h; ++t) {  // background rows count from the bottom
        for (int32_t x = 0; x < w; ++x) {
            const auto p = static_cast<uint32_t>(background[static_cast<size_t>(h - 1 - t) * static_cast<size_t>(w) +
                                                            static_cast<size_t>(x)]);
            rgba.insert(rgba.end(), {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                     static_cast<unsigned char>(p), 255});
        }
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(rgba.data()), static_cast<std::streamsize>(rgba.size()));
}

// Hash lines as a JSON string's contents.
std::string Escaped(const char* lines) {
    std::string text;
    for (const char* c = lines; *c; ++c) text += *c == '\n' ? std::string("\\n") : std::string(1, *c);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: web_golden_runs FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    std::filesystem::create_directories(folder);
    std::string json = "[\n";
    const auto& runs = ondel::testing::GoldenRuns();
    for (size_t i = 0; i < runs.size(); ++i) {
        const ondel::testing::GoldenRun& g = runs[i];
        const ondel::Picture picture = std::string(g.Picture) == "pattern" ? ondel::testing::PatternPicture()
                                                                         : ondel::DecodePicture(ondel::kBackgroundJpeg.Bytes());
        const int32_t w = g.Width ? g.Width : picture.Width, h = g.Height ? g.Height : picture.Height;
        const std::string name = "run-" + std::to_string(i) + ".rgba";
        WriteLaidOut(folder + "/" + name, picture, w, h);
        json += std::string(i ? ",\n" : "") + "  {\"picture\": \"" + (*g.Picture ? g.Picture : "built-in") +
                "\", \"file\": \"" + name + "\", \"width\": " + std::to_string(w) + ", \"height\": " +
                std::to_string(h) + ", \"seed\": \"" + std::to_string(g.Seed) + "\", \"frames\": " +
                std::to_string(g.Frames) + ", \"hashes\": \"" + Escaped(g.Hashes) + "\"}";
    }
    std::ofstream out(folder + "/runs.json");
    out << json << "\n]\n";

    std::string rules = "[\n";
    const auto& table = ondel::testing::SurfaceRules();
    const ondel::Picture builtIn = ondel::DecodePicture(ondel::kBackgroundJpeg.Bytes());
    for (size_t i = 0; i < table.size(); ++i) {
        const ondel::testing::SurfaceRule& r = table[i];
        const std::string name = r.Accepted ? "rule-" + std::to_string(i) + ".rgba" : "";
        if (r.Accepted) WriteLaidOut(folder + "/" + name, builtIn, r.Width, r.Height);
        rules += std::string(i ? ",\n" : "") + "  {\"file\": \"" + name + "\", \"width\": " +
                 std::to_string(r.Width) + ", \"height\": " + std::to_string(r.Height) + ", \"seed\": \"" +
                 std::to_string(r.Seed) + "\", \"frames\": " + std::to_string(r.Frames) + ", \"hashes\": \"" +
                 Escaped(r.Hashes) + "\", \"waterScale\": " + (r.Scale ? std::to_string(r.Scale) : "\"auto\"") +
                 ", \"light\": \"" + r.Light + "\", \"problem\": \"" +
                 ondel::WaterSizeProblem(r.Width, r.Height, r.Scale ? std::optional(r.Scale) : std::nullopt) + "\"}";
    }
    std::ofstream rulesOut(folder + "/rules.json");
    rulesOut << rules << "\n]\n";
    return out && rulesOut ? 0 : 1;
}
