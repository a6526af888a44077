// The command line of ondel-render.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "animation/stream.h"
#include "ondel/drops.h"
#include "render/output.h"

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
    std::optional<uint64_t> Seed;  // else taken from the clock
    unsigned Threads = 0;          // frame-step threads, 0 for one per processor
    std::optional<DropRule> Drops;  // else the automatic rule for the size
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

// The most height cells that one drop tick of a run may stamp at worst. The
// drops grow with W + H: a tick stamps up to round((W + H) * 0.005) of them,
// each over a square of 2R + 1 cells a side (cut off at the image's edges)
// with R up to 4 * round((W + H) * 0.0015). Near this bound the drops of a
// frame take about a second on one core, about what the frame step takes at
// the largest sizes; 1x20000000 would take minutes.
inline constexpr int64_t kMaxDropCells = int64_t{1} << 26;

// The cells that one drop tick stamps at most at W x H (see above), for a
// size the engine takes (ValidRippleSize).
int64_t MaxDropCells(int64_t W, int64_t H);

// Why a run cannot have the size W x H, as the end of a sentence ("width
// times height must stay below ..."), or "" when it can: the engine's limit
// on the pixels, then the bound on the drops' work.
std::string SizeProblem(int64_t W, int64_t H);

// Throws std::runtime_error saying that `what` ("picture 'a.png'") at
// W x H is too large for a run, and why, when SizeProblem finds a problem.
void CheckRunSize(const std::string& what, int64_t W, int64_t H);

std::string HelpText();

}  // namespace ondel
