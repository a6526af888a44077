// The frei0r filter "ondel": Ondel's water over the frames of any frei0r
// host (ffmpeg's frei0r filter, MLT and so melt, Kdenlive and Shotcut), a
// thin adapter over StreamRipples. Each f0r_update is one frame of the
// stream at the host's time for it; the parameters are text, parsed by the
// core's own functions and tables, and a change that alters the water sets
// it up afresh at the next frame. Problems are told on standard error in
// one line that starts "ondel:", and never end the host: a size the water
// does not take or the memory does not hold makes f0r_construct return
// NULL, a bad value is ignored, and water that cannot be set up for the
// parameters lets the frames through unchanged.
#include <dlfcn.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "animation/memory.h"
#include "animation/settings.h"
#include "animation/stream.h"
#include "animation/water.h"

// The entry points, C functions (frei0r.h says so to no C++ compiler), are
// the plugin's only exported symbols.
#pragma GCC visibility push(default)
extern "C" {
#include <frei0r.h>
}
#pragma GCC visibility pop

namespace {

using ondel::DropRule;
using ondel::DropsFrom;
using Micros = ondel::StreamPace::Micros;

// The parameters, in the order hosts give them (ffmpeg: positional).
enum Param : int {
    kSeed,
    kDropsFrom,
    kDrops,
    kWaterScale,
    kLight,
    kParamCount,
};

// The water scale's default, as ParseWaterScale names it (kWaterScaleValues).
constexpr std::string_view kAuto = "auto";
// A seed from the clock, as well as an empty value.
constexpr std::string_view kClock = "clock";

void Say(const std::string& line) { std::fprintf(stderr, "ondel: %s\n", line.c_str()); }

// What the parameters ask for.
struct Settings {
    std::optional<uint64_t> Seed;  // else from the clock
    DropsFrom From = DropsFrom::Rain;
    std::optional<DropRule> Rule;    // else the automatic one
    std::optional<int32_t> Scale;    // else the automatic one
    std::optional<bool> Light;       // else the automatic one
    bool operator==(const Settings&) const = default;
};

// A parameter's value from its text, into `s`, or why it is not one in a
// sentence ("drops-from takes rain, motion or both, not 'x'"), the core's
// where it has one. An empty text is the parameter's default: ffmpeg gives
// one for a parameter skipped over ("7||motion").
std::string Parse(int index, std::string_view text, Settings& s) {
    const Settings defaults;
    const auto takes = [&](std::string_view name, const std::string& values) {
        return std::string(name) + " takes " + values + ", not '" + std::string(text) + "'";
    };
    switch (index) {
        case kSeed:
            if (text.empty() || text == kClock) {
                s.Seed.reset();
            } else if (const std::optional<uint64_t> seed = ondel::ParseSeed(text)) {
                s.Seed = seed;
            } else {
                return takes("seed", "clock or a whole number from " + std::string(ondel::kSeedRange));
            }
            return "";
        case kDropsFrom:
            if (text.empty()) {
                s.From = defaults.From;
            } else if (const auto from = ondel::FindNamed(ondel::DropsFromNames(), text)) {
                s.From = *from;
            } else {
                return takes("drops-from", ondel::NameList(ondel::DropsFromNames()));
            }
            return "";
        case kDrops:
            if (text.empty()) {
                s.Rule = defaults.Rule;
            } else if (const auto rule = ondel::FindNamed(ondel::DropRuleNames(), text)) {
                s.Rule = *rule;
            } else {
                return takes("drops", ondel::NameList(ondel::DropRuleNames()));
            }
            return "";
        case kWaterScale:
            try {
                s.Scale = text.empty() ? defaults.Scale : ondel::ParseWaterScale("water-scale", text);
            } catch (const std::invalid_argument& e) {
                return e.what();
            }
            return "";
        case kLight:
            try {
                s.Light = text.empty() ? defaults.Light : ondel::ParseLight("light", text);
            } catch (const std::invalid_argument& e) {
                return e.what();
            }
            return "";
        default:
            return "there is no parameter " + std::to_string(index);
    }
}

// Each parameter's name, what a host shows of it, and its default's text.
struct ParamText {
    std::string Name, Explanation, Default;
};

const ParamText& TextOf(int index) {
    static const ParamText texts[kParamCount] = {
        {"seed",
         "Seed of the drops: clock (or empty) for one from the clock, told on standard error so that the run can be "
         "repeated, or a whole number from " + std::string(ondel::kSeedRange) +
             ": the same seed and frames give the same output every run",
         std::string(kClock)},
        {"drops-from",
         "Where drops fall: " + ondel::NameList(ondel::DropsFromNames()) +
             ": a rain every 45 ms of the video's time, where the picture moves, or both",
         std::string(ondel::NameOf(ondel::DropsFromNames(), Settings{}.From))},
        {"drops", "How a drop meets the water under it: " + ondel::NameList(ondel::DropRuleNames()) +
                      ", as ondel-render --drops",
         std::string(ondel::NameOf(ondel::DropRuleNames(), Settings{}.Rule))},
        {"water-scale",
         "Pixels a side of one cell of the water: " + std::string(ondel::kWaterScaleValues) +
             "; auto keeps drops of the design's size against large pictures",
         std::string(kAuto)},
        {"light",
         "A light from the slope of the water: " + ondel::NameList(ondel::LightNames()) +
             "; auto lights water of scale 2 and up",
         std::string(ondel::NameOf(ondel::LightNames(), Settings{}.Light))},
    };
    return texts[index];
}

// FFmpeg's frei0r filter gives f0r_update the frame's time in milliseconds
// (its pts times its time base times 1000, libavfilter/vf_frei0r.c), where
// the frei0r API asks for seconds and MLT and GStreamer's frei0r elements
// give seconds. Told by the code that calls: libavfilter, or a program
// that has it linked in statically.
bool CalledByFFmpeg(const void* caller) {
    Dl_info info{};
    if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
    const std::string_view file = info.dli_fname;
    const std::string_view name = file.substr(file.rfind('/') + 1);
    return name.starts_with("libavfilter") || name == "ffmpeg" || name == "ffplay";
}

// One instance: the water for one size of frames.
struct Instance {
    int32_t width = 0, height = 0;
    Settings settings;                  // as the parameters ask
    std::string texts[kParamCount];     // each parameter's value as set, for f0r_get_param_value
    std::optional<std::string> refused[kParamCount];  // the latest bad value of each, told
    bool toldNoParameter = false;       // a parameter that is none was set: told
    std::optional<Settings> built;      // what the water was set up for, once it was tried
    std::unique_ptr<ondel::StreamRipples> water;  // none when it could not be
    std::optional<uint64_t> clockSeed;  // drawn once, kept when the water is set up anew
    std::optional<Micros> last;         // the latest frame's time
    std::optional<bool> millis;         // the host's time comes in milliseconds (ffmpeg)
    bool untimed = false;               // a frame came without a time: told
    std::string failed;                 // why the water could not be set up, told once
    std::string failedFrame;            // why a frame could not be rippled, told once
};

std::string WaterFor(int64_t width, int64_t height) {
    return "water for " + std::to_string(width) + "x" + std::to_string(height) + " frames";
}

// Why the water for W x H frames at that scale cannot be, or "": a size it
// does not take, or more memory than there is; at f0r_construct with the
// frames still to come, at a frame with them held by the host.
std::string Problem(int64_t width, int64_t height, std::optional<int32_t> scale, ondel::StreamFrames frames) {
    std::string problem = ondel::WaterSizeProblem(width, height, scale);
    if (!problem.empty()) return problem;
    try {
        const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
        ondel::CheckMemory(WaterFor(w, h), ondel::StreamMemoryNeed(w, h, scale, frames),
                           static_cast<int>(ondel::PipelineThreads()));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The frame's time in microseconds of the stream's clock. A time that is
// none (ffmpeg 5.1 passes its "no time" for frames whose rows it copies to
// close their gaps, those of widths not a multiple of 64 on the processors
// tried: -2^63 times the time base, in milliseconds) comes by the core's rule for untimed frames:
// a frame tick after the frame before.
Micros StreamTime(Instance& in, double time) {
    constexpr double kMaxMicros = 9007199254740992.0;  // 2^53: times a double holds to the microsecond
    const double micros = std::round(time * (*in.millis ? 1e3 : 1e6));
    if (std::isfinite(micros) && std::fabs(micros) < kMaxMicros) return static_cast<Micros>(micros);
    if (!in.untimed) Say("the host gives the frames no time: each is taken " +
                         std::to_string(ondel::UntimedFrameStep(0, 0) / 1000) + " ms after the one before");
    in.untimed = true;
    return in.last ? *in.last + ondel::UntimedFrameStep(0, 0) : 0;
}

// Sets the water up afresh for the settings as they are now. A seed from
// the clock is told, so that the run can be repeated.
void SetUp(Instance& in) {
    in.water.reset();  // its threads and memory go before the new ones come
    in.last.reset();
    in.built = in.settings;
    std::string problem = Problem(in.width, in.height, in.settings.Scale, ondel::StreamFrames::Held);
    if (problem.empty()) {
        ondel::StreamSettings stream;
        stream.Width = in.width;
        stream.Height = in.height;
        stream.Seed = in.settings.Seed ? in.settings.Seed : in.clockSeed;
        stream.Threads = ondel::PipelineThreads();
        stream.Rule = in.settings.Rule;
        stream.From = in.settings.From;
        stream.Colorless = 3;  // RGBA8888: the fourth byte is alpha
        stream.WaterScale = in.settings.Scale;
        stream.Light = in.settings.Light;
        try {
            in.water = std::make_unique<ondel::StreamRipples>(stream);
        } catch (const std::exception& e) {
            problem = "cannot set the " + WaterFor(in.width, in.height) + " up: " + e.what();
        }
    }
    if (!problem.empty()) {
        if (problem != in.failed) Say(problem + "; the frames go through unchanged");
        in.failed = problem;
        return;
    }
    in.failed.clear();
    if (!in.settings.Seed && !in.clockSeed) {
        in.clockSeed = in.water->Seed();
        Say("seed " + std::to_string(*in.clockSeed) + " from the clock: seed " + std::to_string(*in.clockSeed) +
            " repeats these drops");
    }
}

}  // namespace

extern "C" {

int f0r_init() { return 1; }

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    info->name = "ondel";
    info->author = "The Ondel developers";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = ONDEL_VERSION_MAJOR;
    info->minor_version = ONDEL_VERSION_MINOR;
    info->num_params = kParamCount;
    info->explanation =
        "Shows the video through animated water: drops fall on a height field laid over the picture, their rings "
        "of waves spread and die away, and every pixel is redrawn from a nearby place chosen by the slope of the "
        "water. The same seed over the same frames gives the same output, bit for bit, as ondel-render";
}

void f0r_get_param_info(f0r_param_info_t* info, int index) {
    if (index < 0 || index >= kParamCount) return;
    const ParamText& text = TextOf(index);
    info->name = text.Name.c_str();
    info->type = F0R_PARAM_STRING;
    info->explanation = text.Explanation.c_str();
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    try {
        const std::string problem = Problem(width, height, std::nullopt, ondel::StreamFrames::ToCome);
        if (!problem.empty()) {
            Say(problem);
            return nullptr;
        }
        auto in = std::make_unique<Instance>();
        in->width = static_cast<int32_t>(width);
        in->height = static_cast<int32_t>(height);
        for (int i = 0; i < kParamCount; ++i) in->texts[i] = TextOf(i).Default;
        return in.release();
    } catch (const std::exception& e) {
        Say(std::string("cannot make an instance: ") + e.what());
        return nullptr;
    }
}

void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance == nullptr || param == nullptr) return;
    auto& in = *static_cast<Instance*>(instance);
    try {
        if (index < 0 || index >= kParamCount) {
            if (std::exchange(in.toldNoParameter, true)) return;
            Say("there is no parameter " + std::to_string(index) + ": the parameters are 0 to " +
                std::to_string(kParamCount - 1));
            return;
        }
        const char* value = *static_cast<f0r_param_string*>(param);
        const std::string text = value != nullptr ? value : "";
        // MLT sets every parameter before every frame: the same value, or
        // the same bad one, again changes nothing and is told once.
        if (text == in.texts[index] || text == in.refused[index]) return;
        Settings s = in.settings;
        if (const std::string problem = Parse(index, text, s); !problem.empty()) {
            Say(problem + ": it stays " + in.texts[index]);
            in.refused[index] = text;
            return;
        }
        in.texts[index] = text;
        in.refused[index].reset();
        in.settings = s;  // the water is set up anew at the next frame if this changed it
    } catch (const std::exception& e) {
        Say(std::string("cannot set a parameter: ") + e.what());
    }
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance == nullptr || param == nullptr || index < 0 || index >= kParamCount) return;
    auto& in = *static_cast<Instance*>(instance);
    *static_cast<f0r_param_string*>(param) = in.texts[index].data();
}

void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
    if (instance == nullptr || inframe == nullptr || outframe == nullptr) return;
    auto& in = *static_cast<Instance*>(instance);
    if (!in.millis) in.millis = CalledByFFmpeg(__builtin_return_address(0));
    const size_t bytes = 4 * static_cast<size_t>(in.width) * static_cast<size_t>(in.height);
    try {
        if (!in.built || !(*in.built == in.settings)) SetUp(in);
        if (!in.water) {
            if (inframe != outframe) std::memmove(outframe, inframe, bytes);
            return;
        }
        const Micros t = StreamTime(in, time);
        // A frame before the one before it (an editor's seek back): the
        // water starts again as at the first frame, so that the frames from
        // there on are those a run from the start gives.
        if (in.last && t < *in.last) in.water->Restart();
        in.last = t;
        const ondel::ConstFrameView source(inframe, in.width, in.height, 4 * ptrdiff_t{in.width}, ondel::RowOrder::TopFirst);
        const ondel::FrameView frame(outframe, in.width, in.height, 4 * ptrdiff_t{in.width}, ondel::RowOrder::TopFirst);
        in.water->Step(source, frame, t);
    } catch (const std::exception& e) {
        const std::string problem = std::string("cannot ripple this frame: ") + e.what();
        if (problem != in.failedFrame) Say(problem + "; it goes through unchanged");
        in.failedFrame = problem;
        if (inframe != outframe) std::memmove(outframe, inframe, bytes);
    }
}

}  // extern "C"
