/*
 * Checks how command-line words become an Options value and which ones are refused. ParseArguments
 * reads each option, fills defaults and names the output by the address of one of the shared
 * output objects. It turns virtual seconds into both a frame count and a cut in microseconds.
 * CheckForPicture then refuses what a still picture's run cannot honour. Refusals are UsageError
 * exceptions, and each one is checked only for a telling part of its message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/options.h"

namespace ondel {
namespace {

TEST(ParseArguments, ReadsEachOption) {
    // The lambda lets each call pass a braced list of literals, which becomes the vector of string
    // views that ParseArguments takes.
    const auto parse = [](std::vector<std::string_view> args) { return ParseArguments(args); };
    Options o = parse({"pool.png", "--size", "538x402", "--frames=7", "--seed", "18446744073709551615", "--threads",
                       "3", "--png", "out"});
    EXPECT_EQ(o.InputPath, "pool.png");
    EXPECT_EQ(o.Width, 538);
    EXPECT_EQ(o.Height, 402);
    EXPECT_EQ(o.Frames, 7);
    // The largest unsigned 64-bit value is accepted; one more is refused further down.
    EXPECT_EQ(o.Seed, 18446744073709551615u);
    EXPECT_EQ(o.Threads, 3u);
    // Outputs are compared by identity, since Output points at one of the shared kPngOutput,
    // kHashOutput, kRawOutput or kVideoOutput objects.
    EXPECT_EQ(o.Output, &kPngOutput);
    EXPECT_EQ(o.OutputValue, "out");

    // With only an output given, everything else stays at its default: no picture, zero size and
    // seed, 100 frames, 0 threads and no drop rule.
    o = parse({"--hash"});
    EXPECT_EQ(o.InputPath, "");
    EXPECT_FALSE(o.Width || o.Height || o.Seed);
    EXPECT_EQ(o.Frames, 100);
    EXPECT_EQ(o.Threads, 0u);
    EXPECT_FALSE(o.Drops);
    EXPECT_EQ(o.Output, &kHashOutput);

    EXPECT_EQ(parse({"--raw", "-"}).Output, &kRawOutput);
    // The container is told by the last dot, and a mixed-case extension is still accepted.
    o = parse({"--video=a.b.WebM"});
    EXPECT_EQ(o.Output, &kVideoOutput);
    EXPECT_EQ(o.OutputValue, "a.b.WebM");
    // Large sizes within both bounds: thin, square, wide.
    EXPECT_EQ(parse({"--hash", "--size", "1x1000000"}).Height, 1000000);
    // 20000 x 20000 is 400000000 pixels, under the 2^29 cap tested in the refusals below.
    EXPECT_EQ(parse({"--hash", "--size", "20000x20000"}).Width, 20000);
    EXPECT_EQ(parse({"--hash", "--size", "30000x3000"}).Width, 30000);
    // After "--", a word that starts with dashes is taken as the picture's name, not as an option.
    EXPECT_EQ(parse({"--hash", "--", "--odd-name.jpg"}).InputPath, "--odd-name.jpg");
    // 1024 is the largest thread count accepted; 1025 is refused.
    EXPECT_EQ(parse({"--hash", "--threads=1024"}).Threads, 1024u);
    EXPECT_EQ(parse({"--hash", "--drops", "design"}).Drops, DropRule::Design);
    EXPECT_EQ(parse({"--hash", "--drops=steady"}).Drops, DropRule::Steady);
    // "auto" is the same as giving no rule: Drops stays empty.
    EXPECT_FALSE(parse({"--hash", "--drops", "auto"}).Drops);
    EXPECT_TRUE(parse({"--help"}).Help);
    EXPECT_TRUE(parse({"--version"}).Version);

    // Virtual seconds to frames: those whose ticks, every 50 ms, fall within them.
    const struct { std::string_view seconds; int64_t frames; } times[] = {
        {"5", 100}, {"1.5", 30}, {".5", 10}, {"2.", 40}, {"0.05", 1}, {"0.0999", 1}, {"0.1", 2},
        {"1.15", 23}, {"0.35", 7}, {"60", 1200}};
    // Ticks fall at 50, 100, 150 ms and so on, and a tick on the limit counts. So "0.1" holds 2
    // frames but "0.0999" only 1, and "1.15" must give exactly 23, with no loss from reading the
    // digits as a binary fraction.
    for (const auto& t : times) EXPECT_EQ(parse({"--hash", "--seconds", t.seconds}).Frames, t.frames) << t.seconds;

    // A video's cut: its first frames, or its first seconds to the microsecond.
    EXPECT_FALSE(parse({"--hash"}).FramesGiven || parse({"--hash"}).Micros);
    EXPECT_TRUE(parse({"--hash", "--frames", "7"}).FramesGiven);
    const struct { std::string_view seconds; int64_t micros; } cuts[] = {
        {"5", 5'000'000}, {"1.5", 1'500'000}, {".0000019", 1}, {"0.02", 20'000}, {"2.", 2'000'000}};
    // The cut is truncated to whole microseconds, so ".0000019", which is 1.9 µs, gives 1.
    for (const auto& c : cuts) EXPECT_EQ(parse({"--hash", "--seconds", c.seconds}).Micros, c.micros) << c.seconds;
    EXPECT_FALSE(parse({"--hash"}).From);
    EXPECT_EQ(parse({"--hash", "--drops-from", "motion"}).From, DropsFrom::Motion);
    EXPECT_EQ(parse({"--hash", "--drops-from=both"}).From, DropsFrom::Both);
    EXPECT_EQ(parse({"--hash", "--drops-from", "rain"}).From, DropsFrom::Rain);
}

// What a still picture's run cannot do, though a video's can.
TEST(CheckForPicture, RefusesSecondsWithoutAFrameTickAndDropsFromMotion) {
    // Options are parsed first, so only arguments that ParseArguments accepts reach
    // CheckForPicture.
    const auto check = [](std::vector<std::string_view> args) { CheckForPicture(ParseArguments(args)); };
    // 0.05 s holds exactly one frame tick, and rain drops need no motion, so this passes.
    EXPECT_NO_THROW(check({"--hash", "--seconds", "0.05", "--drops-from", "rain"}));
    // 0.02 s and the long 0.0499… both end before the first 50 ms tick. The long one is refused
    // only because its digits are not rounded up to 0.05.
    for (const auto& args : std::vector<std::vector<std::string_view>>{
             {"--hash", "--seconds", "0.02"},
             {"--hash", "--seconds", "0.049999999999999999999"},
             {"--hash", "--drops-from", "motion"},
             {"--hash", "--drops-from", "both"}})
        EXPECT_THROW(check(args), UsageError) << args[2];
}

TEST(ParseArguments, RejectsWhatMakesNoSense) {
    const std::string number = "takes a whole number", seconds = "takes a number of virtual seconds";
    // Size limits in the cases below: 23171 squared is just over 2^29 pixels. 1 x 536870911 stays
    // under that cap but is refused for the time its drops would take. At 1 x 20000000 one drop
    // tick would stamp more cells than the 67108864 allowed.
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
        {{"--video", "x.gif", "--hash"}, "choose one output: --png DIR, --raw -, --video FILE or --hash"},
        {{"--video="}, "--video needs a file name"},
        {{"--video", "out.avi"}, "--video makes .mp4, .webm, .mkv or .gif files, not 'out.avi'"},
        {{"--video", "mp4"}, "not 'mp4'"},
        {{"--video", ".mp4"}, "not '.mp4'"},
        {{"--hash=yes"}, "--hash takes no value"},
        {{"--hash", "a.png", "b.png"}, "one picture at most, not also 'b.png'"},
        {{"", "--hash"}, "the picture's name is empty"},
        {{"--hash", "--", ""}, "the picture's name is empty"},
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
        {{"--hash", "--size", "1x536870911"}, "its drops would take too long"},
        {{"--hash", "--size", "1x20000000"}, "one drop tick can stamp 93756250 cells, more than the 67108864"},
        {{"--hash", "--size", "3x30000000"}, "its drops would take too long"},
        {{"--hash", "--frames", "0"}, "--frames " + number},
        {{"--hash", "--frames", "-3"}, "--frames " + number},
        {{"--hash", "--frames", "2.5"}, "--frames " + number},
        {{"--hash", "--frames", "ten"}, "--frames " + number},
        {{"--hash", "--frames", "3", "--seconds", "1"}, "--seconds given twice or with a rival option"},
        {{"--hash", "--seconds", "0.0000009"}, "--seconds 0.0000009 holds no frame"},
        {{"--hash", "--seconds", "-1"}, seconds},
        {{"--hash", "--seconds", "nan"}, seconds},
        {{"--hash", "--seconds", "inf"}, seconds},
        {{"--hash", "--seconds", "1e3"}, seconds},
        {{"--hash", "--seconds", "+1"}, seconds},
        {{"--hash", "--seconds", "1.2.3"}, seconds},
        {{"--hash", "--seconds", "."}, seconds},
        {{"--hash", "--seed", "-1"}, "--seed " + number},
        {{"--hash", "--seed", "18446744073709551616"}, "--seed " + number},
        {{"--hash", "--seed"}, "--seed needs a value"},
        {{"--hash", "--threads", "1025"}, "--threads takes a whole number from 0 (one per processor) to 1024"},
        {{"--hash", "--threads", "-1"}, "--threads takes a whole number"},
        {{"--hash", "--threads", "all"}, "--threads takes a whole number"},
        {{"--hash", "--threads", "2", "--threads", "2"}, "--threads given twice"},
        {{"--hash", "--threads"}, "--threads needs a value"},
        {{"--hash", "--drops", "calm"}, "--drops takes auto, design or steady, not 'calm'"},
        {{"--hash", "--drops", "design", "--drops", "steady"}, "--drops given twice"},
        {{"--hash", "--drops"}, "--drops needs a value"},
        {{"--hash", "--drops-from", "wind"}, "--drops-from takes rain, motion or both, not 'wind'"},
        {{"--hash", "--drops-from", "rain", "--drops-from=both"}, "--drops-from given twice"},
    };
    // Each case must throw a UsageError whose message contains `said`. Any other exception escapes
    // the loop and fails the test.
    for (const auto& c : bad) {
        std::string line;
        // The arguments are joined into one line so a failure shows which case it was.
        for (auto a : c.args) line += std::string(a) + " ";
        try {
            ParseArguments(c.args);
            // Reached only when the arguments were accepted, which is itself the failure.
            ADD_FAILURE() << "accepted: " << line;
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << line << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace ondel
