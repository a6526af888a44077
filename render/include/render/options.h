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
    std::string PicturePath;  // empty: the built-in picture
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

std::string HelpText();

}  // namespace ondel
