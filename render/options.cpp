/*
 * Turns the command line into Options, refusing any mistake with a UsageError, and builds the help
 * text. ParseArguments walks the arguments once, splitting each option from its value and parsing
 * the value with the helpers above it. It sets one flag per option, so a repeat or a rival is
 * refused. Checks that depend on several options, such as the encoder's controls against the
 * chosen output and the size against the water scale, wait until after the loop, so the order on
 * the command line does not matter. CheckForPicture, CheckRunSize and RunWater apply the parsed
 * options once the input is known.
 */
#include "render/options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

#include "render/io.h"
#include "ondel/ripple.h"
#include "animation/pace.h"
#include "animation/settings.h"
#include "animation/water.h"

namespace ondel {
namespace {

// Accepts only a text that from_chars reads whole: empty text, trailing characters, overflow of T
// and a leading '+' give nullopt. A '-' passes for a signed T, so callers check the range.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Virtual milliseconds from one frame tick to the next.
constexpr int64_t kFrameMs = kFrameTickMicros / 1000;
// The tick must be whole milliseconds that divide a second evenly, so that kFramesPerSecond below
// is exact.
static_assert(kFrameTickMicros % 1000 == 0 && 1000 % kFrameMs == 0);
constexpr int64_t kFramesPerSecond = 1000 / kFrameMs;
// Keeps the virtual clock, in milliseconds, far inside 64 bits.
constexpr int64_t kMaxFrames = int64_t{1} << 40;

bool AllDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of frame ticks within S virtual seconds, S given in decimal
// ("2", "1.15", ".5"). Worked out on the digits, since S * 20 in floating
// point can fall just below a whole number (1.15 * 20 = 22.999...).
std::optional<int64_t> FramesWithin(std::string_view text) {
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view digits = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // A bare "." or empty text is refused, while "5." and ".5" pass; signs, exponents and spaces
    // fail AllDigits.
    if ((whole.empty() && digits.empty()) || !AllDigits(whole) || !AllDigits(digits)) return std::nullopt;
    // Digits past the 17th cannot carry the fraction over a multiple of 1/20.
    const std::string_view fraction = digits.substr(0, 17);
    const auto w = whole.empty() ? std::optional<int64_t>(0) : ParseNumber<int64_t>(whole);
    // Capping the whole seconds at kMaxFrames / kFramesPerSecond keeps w * kFramesPerSecond at
    // most kMaxFrames. A whole part too long for int64_t fails ParseNumber instead.
    if (!w || *w > kMaxFrames / kFramesPerSecond) return std::nullopt;
    // With 17 digits, scale reaches 10^17, and f times 20 frames a second stays below 2 * 10^18,
    // inside 64 bits.
    uint64_t f = 0, scale = 1;
    for (char c : fraction) {
        f = 10 * f + static_cast<uint64_t>(c - '0');
        scale *= 10;
    }
    // The fraction's frames round down. For "1.15", w 1, f 15 and scale 100 give 20 + 15 * 20 /
    // 100 = 23 frames. "0.01" gives 0 frames, which CheckForPicture refuses for a picture.
    return *w * kFramesPerSecond + static_cast<int64_t>(f * kFramesPerSecond / scale);
}

// The same seconds in microseconds, the digits past the sixth dropped; the
// text is one FramesWithin took.
int64_t MicrosWithin(std::string_view text) {
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string fraction(dot == std::string_view::npos ? "" : text.substr(dot + 1, 6));
    // The fraction is cut or padded to exactly six digits, so "2.5" reads "500000" and gives
    // 2,500,000 microseconds. The dereferences rely on FramesWithin having accepted the same text.
    fraction.resize(6, '0');
    return (whole.empty() ? 0 : *ParseNumber<int64_t>(whole)) * 1'000'000 + *ParseNumber<int64_t>(fraction);
}

// The value of an option that takes one of a few words: "--drops takes
// auto, design or steady, not 'x'" for any other.
template <typename T>
T OneOf(std::string_view option, std::string_view value, std::span<const Named<T>> names) {
    if (const std::optional<T> meaning = FindNamed(names, value)) return *meaning;
    throw UsageError(std::string(option) + " takes " + NameList(names) + ", not " + Quoted(value));
}

// What a parse of the core's gives, its refusal a usage error.
template <typename Parse>
auto AsUsage(Parse parse) {
    // Only std::invalid_argument becomes a UsageError, its message kept; other exceptions pass
    // through unchanged.
    try {
        return parse();
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

// "--png DIR, --raw -, --video FILE or --hash"
std::string OutputChoices() {
    std::string text;
    const auto formats = OutputFormats();
    for (size_t i = 0; i < formats.size(); ++i) {
        // A comma goes between entries and " or " before the last; a single format gives just its
        // option.
        if (i > 0) text.append(i + 1 == formats.size() ? " or " : ", ");
        text.append(formats[i]->Option);
        if (!formats[i]->ValueName.empty()) text.append(" ").append(formats[i]->ValueName);
    }
    return text;
}

const OutputFormat* OutputNamed(std::string_view option) {
    // This is an exact match on the option's name, so "--png=DIR" must be split at '=' first.
    // Returns nullptr when no format matches.
    for (const OutputFormat* format : OutputFormats())
        if (format->Option == option) return format;
    return nullptr;
}

}  // namespace

Options ParseArguments(std::span<const std::string_view> args) {
    Options o;
    // One flag per option, set by `once`. --frames and --seconds share timed, so giving both is
    // refused as a rival.
    bool sized = false, timed = false, seeded = false, threaded = false, dropped = false, sourced = false;
    bool picture = false, scaled = false, lit = false, fitted = false;
    // The encoder's controls, for --video alone: the first given, for the message.
    std::string_view encoderOption;
    bool crf = false, bitrate = false, preset = false, codec = false;
    bool optionsEnd = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A positional argument is anything after "--", a lone "-", or text not starting with '-';
        // only one is kept.
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            if (arg.empty()) throw UsageError("the picture's name is empty");
            if (picture) throw UsageError("one picture at most, not also " + Quoted(arg));
            picture = true;
            o.InputPath = std::string(arg);
            continue;
        }
        // Once "--" is seen, a later "--" is taken as the picture itself.
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            o.Help = true;
            continue;
        }
        if (arg == "--version") {
            o.Version = true;
            continue;
        }

        // "--name value" or "--name=value" for those that take a value.
        std::string_view name = arg, value;
        // Split at the first '=', so "--size=640x480" gives name "--size" and value "640x480". An
        // empty value after '=' is kept and left to the option's own parse.
        const size_t eq = arg.find('=');
        if (eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const OutputFormat* output = OutputNamed(name);
        const bool takesValue = output != nullptr ? !output->ValueName.empty()
                                                  : name == "--size" || name == "--frames" || name == "--seconds" ||
                                                        name == "--seed" || name == "--threads" || name == "--drops" ||
                                                        name == "--drops-from" || name == "--water-scale" ||
                                                        name == "--fit" ||
                                                        name == "--light" || name == "--crf" || name == "--bitrate" ||
                                                        name == "--preset" || name == "--codec";
        // Without '=', the next argument is the value whatever it looks like, so "--raw -" takes
        // "-". A value-taking option last on the line is refused.
        if (eq == std::string_view::npos && takesValue) {
            if (i + 1 == args.size()) throw UsageError(std::string(arg) + " needs a value");
            value = args[++i];
        } else if (eq != std::string_view::npos && output != nullptr && !takesValue) {
            throw UsageError(std::string(name) + " takes no value");
        }
        // The first encoder control is remembered so that the check after the loop can name it.
        if (encoderOption.empty() && (name == "--crf" || name == "--bitrate" || name == "--preset" || name == "--codec"))
            encoderOption = name;
        const auto once = [&](bool& seen) {
            if (seen) throw UsageError(std::string(name) + " given twice or with a rival option");
            seen = true;
        };

        if (name == "--size") {
            once(sized);
            // The width ends at the first 'x' or 'X', so "538x402" gives 538 and 402, while "538"
            // alone, "538x" or "x402" fail to parse.
            const size_t x = value.find_first_of("xX");
            const auto w = ParseNumber<int64_t>(value.substr(0, x));
            const auto h = x == std::string_view::npos ? std::nullopt : ParseNumber<int64_t>(value.substr(x + 1));
            if (!w || !h) throw UsageError("--size takes WIDTHxHEIGHT in pixels, like 538x402, not " + Quoted(value));
            // Negative numbers parse as int64_t, so this check refuses them along with zero.
            if (*w < 1 || *h < 1) throw UsageError("--size " + std::string(value) + " is below 1x1");
            if (*w > std::numeric_limits<int32_t>::max() || *h > std::numeric_limits<int32_t>::max())
                throw UsageError("--size: " + WaterSizeProblem(*w, *h));
            o.Width = static_cast<int32_t>(*w);
            o.Height = static_cast<int32_t>(*h);
        } else if (name == "--frames") {
            once(timed);
            const auto n = ParseNumber<int64_t>(value);
            if (!n || *n < 1 || *n > kMaxFrames)
                throw UsageError("--frames takes a whole number from 1 to " + std::to_string(kMaxFrames) + ", not " + Quoted(value));
            o.Frames = *n;
            // FramesGiven is set only here; --seconds leaves it false.
            o.FramesGiven = true;
        } else if (name == "--seconds") {
            once(timed);
            const auto frames = FramesWithin(value);
            if (!frames)
                throw UsageError("--seconds takes a number of virtual seconds like 5 or 2.5, not " + Quoted(value));
            o.Frames = *frames;
            // Both the tick count and the exact microseconds are kept. A value under one
            // microsecond, such as "0" or "0.0000004", is refused here. A value under one tick
            // passes and is left to CheckForPicture.
            o.Micros = MicrosWithin(value);
            if (*o.Micros < 1) throw UsageError("--seconds " + std::string(value) + " holds no frame");
        } else if (name == "--seed") {
            once(seeded);
            const auto n = ParseSeed(value);
            if (!n) throw UsageError("--seed takes a whole number from " + std::string(kSeedRange) + ", not " + Quoted(value));
            o.Seed = *n;
        } else if (name == "--threads") {
            once(threaded);
            // from_chars refuses a '-' for an unsigned type, so "-1" fails to parse rather than
            // wrapping.
            const auto n = ParseNumber<unsigned>(value);
            if (!n || *n > kMaxThreads)
                throw UsageError("--threads takes a whole number from 0 (one per processor) to " +
                                 std::to_string(kMaxThreads) + ", not " + Quoted(value));
            o.Threads = *n;
        } else if (name == "--drops") {
            once(dropped);
            // auto leaves the rule to the run's size.
            o.Drops = OneOf(name, value, DropRuleNames());
        } else if (name == "--drops-from") {
            once(sourced);
            o.From = OneOf(name, value, DropsFromNames());
        } else if (name == "--fit") {
            once(fitted);
            o.Layout = OneOf(name, value, FitNames());
        } else if (name == "--water-scale") {
            once(scaled);
            o.WaterScale = AsUsage([&] { return ParseWaterScale(name, value); });
        } else if (name == "--light") {
            once(lit);
            o.Light = AsUsage([&] { return ParseLight(name, value); });
        } else if (name == "--crf") {
            once(crf);
            const auto n = ParseNumber<int>(value);
            if (!n) throw UsageError("--crf takes a whole number, lower for better and larger files, not " + Quoted(value));
            o.Encoding.Crf = *n;
        } else if (name == "--bitrate") {
            once(bitrate);
            const auto bits = ParseBitrate(value);
            if (!bits) throw UsageError("--bitrate takes bits a second from 1k, like 4M or 800k, not " + Quoted(value));
            o.Encoding.BitsPerSecond = *bits;
        } else if (name == "--preset") {
            once(preset);
            o.Encoding.Preset = std::string(value);
        } else if (name == "--codec") {
            once(codec);
            o.Encoding.Codec = std::string(value);
        } else if (output != nullptr) {
            // A second output of any kind is refused; the format's Check sees the value before the
            // format is taken.
            if (o.Output != nullptr) throw UsageError("choose one output: " + OutputChoices());
            output->Check(value);
            o.Output = output;
            o.OutputValue = std::string(value);
        } else {
            throw UsageError("unknown option " + Quoted(arg));
        }
    }
    // --help and --version need no output, so a bare "--help" parses.
    if (o.Output == nullptr && !o.Help && !o.Version) throw UsageError("choose an output: " + OutputChoices());
    if (!encoderOption.empty() && o.Output != nullptr) {
        // This is checked after the loop, so encoder controls may come before or after --video.
        if (o.Output != &kVideoOutput) throw UsageError(std::string(encoderOption) + " is for --video only");
        if (const std::string problem = VideoEncodingProblem(*VideoFileKindOf(o.OutputValue), o.Encoding);
            !problem.empty())
            throw UsageError(problem);
    }
    // The size is judged at the scale asked for, whichever came first.
    if (o.Width) {
        // At the --size option itself, WaterSizeProblem is only asked when a side exceeds int32_t;
        // every size is judged here.
        if (const std::string problem = WaterSizeProblem(*o.Width, *o.Height, o.WaterScale); !problem.empty())
            throw UsageError("--size: " + problem);
    }
    return o;
}

void CheckForPicture(const Options& o) {
    // Frames falls below 1 only through --seconds shorter than one tick, since --frames starts at
    // 1.
    if (o.Frames < 1)
        throw UsageError("--seconds holds no frame of a picture's run: the first comes at " + std::to_string(kFrameMs) +
                         " ms");
    // An unset --drops-from passes, as does rain.
    if (o.From && *o.From != DropsFrom::Rain)
        throw UsageError("--drops-from rain is all a still picture takes: it does not move");
}

void CheckRunSize(const Options& o, const std::string& what, int64_t W, int64_t H) {
    // Throws std::runtime_error, not UsageError, prefixed with `what`, when the size fails at the
    // scale asked for.
    if (const std::string problem = WaterSizeProblem(W, H, o.WaterScale); !problem.empty())
        throw std::runtime_error(what + ": " + problem + "; choose a smaller --size");
}

// Hands the scale, drop rule and light that the options hold to ChooseWater for a W x H run.
WaterChoice RunWater(const Options& o, int32_t W, int32_t H) { return ChooseWater(W, H, o.WaterScale, o.Drops, o.Light); }

std::string HelpText() {
    // Each option and its value in 20 columns, then its help.
    const auto line = [](std::string option, std::string_view help) {
        option.insert(0, "  ");
        // Two spaces of indent go first, then the option is padded to 20 columns with at least one
        // space. "  --size WxH" (12 characters) gets 8 spaces, while an option of 19 characters or
        // more gets a single space. An empty option gives a continuation line of 20 spaces.
        option.resize(std::max<size_t>(option.size() + 1, 20), ' ');
        return option.append(help).append("\n");
    };
    std::string outputs;
    // The output lines come from OutputFormats, so the help follows the same table the parser
    // reads.
    for (const OutputFormat* format : OutputFormats()) {
        std::string name(format->Option);
        if (!format->ValueName.empty()) name.append(" ").append(format->ValueName);
        outputs += line(name, format->Help);
    }
    const auto names = [](const auto& table) { return NameList(table); };
    return "Usage: ondel-render [PICTURE | VIDEO] [OPTIONS] OUTPUT\n"
           "Ripples over a picture or a video, without a window: the same seed, input\n"
           "and size give the same frames. Without PICTURE, the window's own picture.\n"
           "\nOutput, one of:\n" +
           outputs +
           "\nRun:\n" +
           line("--size WxH", "the frames' size (default: the input's own)") +
           line("--fit FIT", names(FitNames()) + ": how the input meets") +
           line("", "--size (default: none for a picture, contain for a video)") +
           line("--frames N", "frames (default: 100 of a picture, 5 s; all of a video)") +
           line("--seconds S", "the frames of S seconds, 20 a second over a picture") +
           line("--seed N", "0 to 2^64-1 (default: from the clock, and said)") +
           line("--threads N", "threads of the frame step (default 0: one per processor)") +
           "\nWater:\n" +
           line("--water-scale N", std::string(kWaterScaleValues) + " (default auto)") +
           line("--light L", std::string(kLightValues) + " (default auto: on from water scale 2)") +
           line("--drops RULE", names(DropRuleNames()) + " (default auto)") +
           line("--drops-from F", "a video's drops: " + names(DropsFromNames()) + " (default rain)") +
           "\nVideo encoding, in FFmpeg's terms:\n" +
           line("--codec NAME", ".mp4: " + VideoCodecsOf(VideoFileKind::Mp4) + "; .mkv: that or one of .webm's") +
           line("", ".webm: " + VideoCodecsOf(VideoFileKind::WebM)) +
           line("--crf N", "lower is better and larger (default 23 libx264, 30 vp9)") +
           line("--bitrate RATE", "bits a second, like 4M or 800k; with --crf, its ceiling") +
           line("--preset NAME", "libx264's (default veryfast); libvpx: realtime (default),") +
           line("", "good or best") +
           "\nExamples:\n"
           "  ondel-render photo.jpg --seconds 10 --video ripples.mp4\n"
           "  ondel-render phone.mp4 --size 1280x720 --crf 20 --video under-water.mp4\n"
           "  ondel-render --size 640x480 --raw - |\n"
           "    ffmpeg -f rawvideo -pix_fmt bgra -s 640x480 -r 20 -i - out.mkv\n"
           "\n"
           "Standard error: the seed when it came from the clock, progress on a\n"
           "terminal, a closing line. Exit status: 0 done, 1 failed (no file half\n"
           "written, the input never written over), 2 a wrong command line.\n"
           "-h, --help: this text; --version: the version. More: man ondel-render.\n";
}

}  // namespace ondel
