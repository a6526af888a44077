// The command line of ondel-render.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "animation/settings.h"
#include "animation/stream.h"
#include "ondel/drops.h"
#include "render/output.h"
#include "video/writer.h"

namespace ondel {

struct Options {
    bool Help = false;
    bool Version = false;
    std::string InputPath;  // a picture or a video; empty: the built-in picture (an empty argument is refused)
    std::optional<int32_t> Width, Height;  // both or neither; else the picture's size
    // A picture's run: its frames. A video's: its first frames (--frames) or
    // those of its first seconds (--seconds, in microseconds), else all.
    int64_t Frames = 100;
    bool FramesGiven = false;
    std::optional<int64_t> Micros;
    std::optional<DropsFrom> From;  // a video's drops; else the rain
    std::optional<Fit> Layout;      // --fit; else none for a picture (as the window), contain for a video
    std::optional<uint64_t> Seed;  // else taken from the clock
    unsigned Threads = 0;          // frame-step threads, 0 for one per processor
    std::optional<DropRule> Drops;  // else the automatic rule for the size
    std::optional<int32_t> WaterScale;  // else AutoWaterScale of the size
    std::optional<bool> Light;          // else AutoLight of the scale
    VideoEncoding Encoding;  // --video's encoder and its controls
    const OutputFormat* Output = nullptr;  // set unless Help or Version
    std::string OutputValue;               // its option's value
};

// A command line that makes no sense; the message is one line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError.
Options ParseArguments(std::span<const std::string_view> args);

// Throws UsageError for what a run over a still picture cannot do: seconds
// too few for a frame tick, drops from motion.
void CheckForPicture(const Options& o);

// The most frame-step threads --threads takes.
inline constexpr unsigned kMaxThreads = 1024;

// Throws std::runtime_error saying that `what` ("picture 'a.png'") cannot
// be run at W x H, and why (WaterSizeProblem at o's water scale), when the
// water does not take that size.
void CheckRunSize(const Options& o, const std::string& what, int64_t W, int64_t H);

// The water a run of W x H gets from `o`: its scale, drop rule and light,
// each as asked or as the stream chooses it.
WaterChoice RunWater(const Options& o, int32_t W, int32_t H);

std::string HelpText();

}  // namespace ondel
