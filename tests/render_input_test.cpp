#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "render/options.h"
#include "render/picture_file.h"
#include "animation/assets.h"
#include "render_fixtures.h"

namespace ondel {
namespace {

TEST(CutShortFormat, FindsJpegAndPngFilesStoppedBeforeTheirEndMarker) {
    const auto jpeg = kBackgroundJpeg.Bytes();
    const std::string png = [] {
        const std::string path = ::testing::TempDir() + "render_cut_short_" + std::to_string(getpid()) + ".png";
        testing::SavePicture(testing::PatternPicture(), path);
        std::ifstream f(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), {});
        std::remove(path.c_str());
        return bytes;
    }();
    const auto pngBytes = std::span(reinterpret_cast<const unsigned char*>(png.data()), png.size());
    ASSERT_EQ(png.substr(png.size() - 8, 4), "IEND");

    std::vector<unsigned char> trailing(jpeg.begin(), jpeg.end());
    trailing.insert(trailing.end(), {0x00, 0x12, 0xFF});
    // SOI, an APP1 segment holding an EOI (as a thumbnail would), then nothing.
    const std::vector<unsigned char> hiddenEoi = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xD8, 0xFF, 0xD9};
    const unsigned char text[] = "not a picture";

    const struct {
        const char* what;
        std::span<const unsigned char> file;
        std::string_view expected;
    } cases[] = {
        {"whole JPEG", jpeg, ""},
        {"JPEG with bytes after EOI", trailing, ""},
        {"JPEG cut in its headers", jpeg.first(300), "JPEG"},
        {"JPEG cut in its image data", jpeg.first(jpeg.size() / 2), "JPEG"},
        {"JPEG without its EOI", jpeg.first(jpeg.size() - 2), "JPEG"},
        {"JPEG without EOI's last byte", jpeg.first(jpeg.size() - 1), "JPEG"},
        {"EOI only inside a segment", hiddenEoi, "JPEG"},
        {"whole PNG", pngBytes, ""},
        {"PNG cut in its image data", pngBytes.first(pngBytes.size() / 2), "PNG"},
        {"PNG without IEND", pngBytes.first(pngBytes.size() - 12), "PNG"},
        {"PNG cut inside IEND", pngBytes.first(pngBytes.size() - 3), "PNG"},
        {"no picture", std::span(text), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CutShortFormat(c.file), c.expected) << c.what;
}

TEST(ParseArguments, ReadsEachOption) {
    const auto parse = [](std::vector<std::string_view> args) { return ParseArguments(args); };
    Options o = parse({"pool.png", "--size", "538x402", "--frames=7", "--seed", "18446744073709551615", "--png", "out"});
    EXPECT_EQ(o.PicturePath, "pool.png");
    EXPECT_EQ(o.Width, 538);
    EXPECT_EQ(o.Height, 402);
    EXPECT_EQ(o.Frames, 7);
    EXPECT_EQ(o.Seed, 18446744073709551615u);
    EXPECT_EQ(o.Out, Output::Png);
    EXPECT_EQ(o.PngFolder, "out");

    o = parse({"--hash"});
    EXPECT_EQ(o.PicturePath, "");
    EXPECT_FALSE(o.Width || o.Height || o.Seed);
    EXPECT_EQ(o.Frames, 100);
    EXPECT_EQ(o.Out, Output::Hash);

    EXPECT_EQ(parse({"--raw", "-"}).Out, Output::Raw);
    EXPECT_EQ(parse({"--hash", "--", "--odd-name.jpg"}).PicturePath, "--odd-name.jpg");
    EXPECT_TRUE(parse({"--help"}).Help);
    EXPECT_TRUE(parse({"--version"}).Version);

    // Virtual seconds to frames: those whose ticks, every 50 ms, fall within them.
    const struct { std::string_view seconds; int64_t frames; } times[] = {
        {"5", 100}, {"1.5", 30}, {".5", 10}, {"2.", 40}, {"0.05", 1}, {"0.0999", 1}, {"0.1", 2},
        {"1.15", 23}, {"0.35", 7}, {"60", 1200}};
    for (const auto& t : times) EXPECT_EQ(parse({"--hash", "--seconds", t.seconds}).Frames, t.frames) << t.seconds;
}

TEST(ParseArguments, RejectsWhatMakesNoSense) {
    const std::string number = "takes a whole number", seconds = "takes a number of virtual seconds";
    const struct {
        std::vector<std::string_view> args;
        std::string said;  // part of the message
    } bad[] = {
        {{}, "choose an output"},
        {{"pool.png"}, "choose an output"},
        {{"--hash", "--raw", "-"}, "choose one output"},
        {{"--png", "a", "--png", "b"}, "choose one output"},
        {{"--raw", "out.raw"}, "--raw writes to standard output only"},
        {{"--png"}, "--png needs a value"},
        {{"--png="}, "--png needs a folder"},
        {{"--hash", "a.png", "b.png"}, "one picture at most, not also 'b.png'"},
        {{"--hash", "--bogus"}, "unknown option '--bogus'"},
        {{"--hash", "--size", "0x5"}, "--size 0x5 is below 1x1"},
        {{"--hash", "--size", "5x0"}, "--size 5x0 is below 1x1"},
        {{"--hash", "--size", "-5x3"}, "--size -5x3 is below 1x1"},
        {{"--hash", "--size", "5"}, "--size takes WIDTHxHEIGHT"},
        {{"--hash", "--size", "5x3x2"}, "--size takes WIDTHxHEIGHT"},
        {{"--hash", "--size", "x3"}, "--size takes WIDTHxHEIGHT"},
        {{"--hash", "--size", "23171x23171"}, "is too large"},  // 2^29 and more pixels
        {{"--hash", "--size", "1x536870912"}, "is too large"},
        {{"--hash", "--size", "536870912x1"}, "is too large"},
        {{"--hash", "--size", "9223372036854775807x2"}, "is too large"},
        {{"--hash", "--frames", "0"}, "--frames " + number},
        {{"--hash", "--frames", "-3"}, "--frames " + number},
        {{"--hash", "--frames", "2.5"}, "--frames " + number},
        {{"--hash", "--frames", "ten"}, "--frames " + number},
        {{"--hash", "--frames", "3", "--seconds", "1"}, "--seconds given twice or with a rival option"},
        {{"--hash", "--seconds", "0.02"}, "holds no frame"},
        {{"--hash", "--seconds", "-1"}, seconds},
        {{"--hash", "--seconds", "nan"}, seconds},
        {{"--hash", "--seconds", "inf"}, seconds},
        {{"--hash", "--seconds", "1e3"}, seconds},
        {{"--hash", "--seconds", "+1"}, seconds},
        {{"--hash", "--seconds", "1.2.3"}, seconds},
        {{"--hash", "--seconds", "."}, seconds},
        {{"--hash", "--seconds", "0.049999999999999999999"}, "holds no frame"},
        {{"--hash", "--seed", "-1"}, "--seed " + number},
        {{"--hash", "--seed", "18446744073709551616"}, "--seed " + number},
        {{"--hash", "--seed"}, "--seed needs a value"},
    };
    for (const auto& c : bad) {
        std::string line;
        for (auto a : c.args) line += std::string(a) + " ";
        try {
            ParseArguments(c.args);
            ADD_FAILURE() << "accepted: " << line;
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << line << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace ondel
