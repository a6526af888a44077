// The command line of ondel-render.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ondel {

enum class Output { Png, Raw, Hash };

struct Options {
    bool Help = false;
    bool Version = false;
    std::string PicturePath;  // empty: the built-in picture (an empty argument is refused)
    std::optional<int32_t> Width, Height;  // both or neither; else the picture's size
    int64_t Frames = 100;
    std::optional<uint64_t> Seed;  // else taken from the clock
    Output Out = Output::Hash;
    std::string PngFolder;
};

// A command line that makes no sense; the message is one line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError.
Options ParseArguments(std::span<const std::string_view> args);

// The largest width plus height of a run. The drops grow with W + H: up to
// round((W + H) * 0.005) of them a drop tick, each of a radius up to
// 4 * round((W + H) * 0.0015) cells. Past this bound the drops of one frame
// can take seconds on a thin size, and minutes further on.
inline constexpr int64_t kMaxSizeSum = 65536;

// Why a run cannot have the size W x H, as the end of a sentence ("width
// times height must stay below ..."), or "" when it can: the engine's limit
// on the pixels, then the bound on W + H.
std::string SizeProblem(int64_t W, int64_t H);

std::string HelpText();

}  // namespace ondel
