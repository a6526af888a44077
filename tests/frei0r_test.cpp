// The frei0r filter ondel, loaded from the plugin as built with dlopen and
// driven through frei0r's C API as a host drives it: the frames are those
// StreamRipples gives over the same frames and times, the parameters parse
// with the core's functions, and bad values and sizes are told on standard
// error, not crashed on.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/resource.h>

extern "C" {
#include <frei0r.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "animation/frame_hash.h"
#include "animation/settings.h"
#include "animation/stream.h"
#include "address_space.h"

namespace ondel {
namespace {

// The plugin's entry points, as a host looks them up.
struct Plugin {
    void* handle = nullptr;
    int (*init)() = nullptr;
    void (*deinit)() = nullptr;
    void (*pluginInfo)(f0r_plugin_info_t*) = nullptr;
    void (*paramInfo)(f0r_param_info_t*, int) = nullptr;
    f0r_instance_t (*construct)(unsigned, unsigned) = nullptr;
    void (*destruct)(f0r_instance_t) = nullptr;
    void (*setParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*getParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;

    Plugin() {
        handle = dlopen(ONDEL_FREI0R_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        Find(init, "f0r_init");
        Find(deinit, "f0r_deinit");
        Find(pluginInfo, "f0r_get_plugin_info");
        Find(paramInfo, "f0r_get_param_info");
        Find(construct, "f0r_construct");
        Find(destruct, "f0r_destruct");
        Find(setParam, "f0r_set_param_value");
        Find(getParam, "f0r_get_param_value");
        Find(update, "f0r_update");
        EXPECT_EQ(init(), 1);
    }
    ~Plugin() {
        if (deinit) deinit();
        if (handle) dlclose(handle);
    }
    template <typename F>
    void Find(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (f == nullptr) ADD_FAILURE() << "no " << name;
    }
};

Plugin& TheP() {
    static Plugin plugin;
    return plugin;
}

enum Param { kSeed, kDropsFrom, kDrops, kWaterScale, kLight };

// One instance, destructed at the end.
struct Instance {
    f0r_instance_t p;
    int32_t w, h;
    Instance(int32_t width, int32_t height)
        : p(TheP().construct(static_cast<unsigned>(width), static_cast<unsigned>(height))), w(width), h(height) {
        EXPECT_NE(p, nullptr);
    }
    ~Instance() {
        if (p) TheP().destruct(p);
    }
    // Sets a parameter as a host does, and returns what it said on standard error.
    std::string Set(int index, const char* text) const {
        ::testing::internal::CaptureStderr();
        auto* value = const_cast<char*>(text);
        TheP().setParam(p, &value, index);
        return ::testing::internal::GetCapturedStderr();
    }
    std::string Get(int index) const {
        char* value = nullptr;
        TheP().getParam(p, &value, index);
        return value ? value : "(null)";
    }
    std::vector<uint32_t> Update(const std::vector<uint32_t>& in, double seconds) const {
        std::vector<uint32_t> out(in.size(), 0xdeadbeef);
        TheP().update(p, seconds, in.data(), out.data());
        return out;
    }
};

// Frame k of a moving picture, W x H RGBA pixels top row first: colour
// gradients with a bright square that moves 5 pixels a frame, so that
// motion makes drops; `alphaNoise` puts noise in the alpha byte, which
// motion must not see.
std::vector<uint32_t> Picture(int32_t w, int32_t h, int k, bool alphaNoise = false) {
    std::vector<uint32_t> px(static_cast<size_t>(w) * static_cast<size_t>(h));
    uint32_t noise = 12345;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const bool square = x >= 5 * k % w && x < 5 * k % w + 12 && y >= h / 3 && y < h / 3 + 12;
            const auto r = static_cast<uint8_t>(square ? 255 : x * 255 / w);
            const auto g = static_cast<uint8_t>(square ? 255 : y * 255 / h);
            const auto b = static_cast<uint8_t>(square ? 255 : (x + y) % 256);
            noise = noise * 1103515245u + 12345u;
            const uint8_t a = alphaNoise ? static_cast<uint8_t>(noise >> 24) : 255;
            const uint8_t bytes[4] = {r, g, b, a};
            std::memcpy(&px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)], bytes, 4);
        }
    }
    return px;
}

// The frames' times, in microseconds: 25 a second, then a step of 10 ms
// and one of 30 ms, as a variable-rate video has them.
const std::vector<int64_t> kTimes = {0, 40000, 80000, 120000, 130000, 160000, 200000, 240000, 280000, 320000};

// StreamRipples itself over the same frames and times.
std::vector<std::vector<uint32_t>> Reference(StreamSettings s, const std::vector<int64_t>& times, int firstFrame = 0) {
    s.Colorless = 3;
    s.Threads = 1;
    StreamRipples water(s);
    std::vector<std::vector<uint32_t>> out;
    for (size_t i = 0; i < times.size(); ++i) {
        const auto in = Picture(s.Width, s.Height, firstFrame + static_cast<int>(i));
        std::vector<uint32_t> frame(in.size());
        water.Step({in.data(), s.Width, s.Height, 4 * ptrdiff_t{s.Width}, RowOrder::TopFirst},
                   {frame.data(), s.Width, s.Height, 4 * ptrdiff_t{s.Width}, RowOrder::TopFirst}, times[i]);
        out.push_back(std::move(frame));
    }
    return out;
}

// The settings of W x H frames with a seed, the rest their defaults.
StreamSettings Sized(int32_t w, int32_t h, std::optional<uint64_t> seed = 7) {
    StreamSettings s;
    s.Width = w;
    s.Height = h;
    s.Seed = seed;
    return s;
}

uint64_t Hash(const std::vector<uint32_t>& frame, int32_t w, int32_t h) {
    return HashFrame({frame.data(), w, h, 4 * ptrdiff_t{w}, RowOrder::TopFirst}, kRgba);
}

TEST(Frei0r, TellsWhatItIs) {
    f0r_plugin_info_t info{};
    TheP().pluginInfo(&info);
    EXPECT_STREQ(info.name, "ondel");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    ASSERT_EQ(info.num_params, 5);
    const char* names[] = {"seed", "drops-from", "drops", "water-scale", "light"};
    for (int i = 0; i < info.num_params; ++i) {
        f0r_param_info_t p{};
        TheP().paramInfo(&p, i);
        EXPECT_STREQ(p.name, names[i]);
        EXPECT_EQ(p.type, F0R_PARAM_STRING);
        ASSERT_NE(p.explanation, nullptr);
    }
    // The values, from the core's tables.
    f0r_param_info_t p{};
    TheP().paramInfo(&p, kDropsFrom);
    EXPECT_NE(std::string(p.explanation).find(NameList(DropsFromNames())), std::string::npos) << p.explanation;
    TheP().paramInfo(&p, kDrops);
    EXPECT_NE(std::string(p.explanation).find(NameList(DropRuleNames())), std::string::npos) << p.explanation;
    // The defaults, as hosts read them from a new instance.
    Instance in(64, 48);
    EXPECT_EQ(in.Get(kSeed), "clock");
    EXPECT_EQ(in.Get(kDropsFrom), "rain");
    EXPECT_EQ(in.Get(kDrops), "auto");
    EXPECT_EQ(in.Get(kWaterScale), "auto");
    EXPECT_EQ(in.Get(kLight), "auto");
}

// The same frames as StreamRipples over the same frames and times (f0r_update's
// in seconds), for each kind of settings.
TEST(Frei0r, GivesTheFramesOfStreamRipples) {
    struct Case {
        const char *from, *drops, *scale, *light;
        DropsFrom From;
        std::optional<DropRule> Rule;
        std::optional<int32_t> Scale;
        std::optional<bool> Light;
    } cases[] = {
        {"rain", "auto", "auto", "auto", DropsFrom::Rain, {}, {}, {}},
        {"motion", "auto", "auto", "auto", DropsFrom::Motion, {}, {}, {}},
        {"both", "steady", "auto", "auto", DropsFrom::Both, DropRule::Steady, {}, {}},
        {"both", "design", "3", "on", DropsFrom::Both, DropRule::Design, 3, true},
        {"rain", "auto", "2", "off", DropsFrom::Rain, {}, 2, false},
        {"rain", "auto", "auto", "on", DropsFrom::Rain, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.drops + " " + c.scale + " " + c.light);
        StreamSettings settings = Sized(97, 61);
        settings.From = c.From;
        settings.Rule = c.Rule;
        settings.WaterScale = c.Scale;
        settings.Light = c.Light;
        const auto expected = Reference(settings, kTimes);
        Instance in(97, 61);
        EXPECT_EQ(in.Set(kSeed, "7"), "");
        EXPECT_EQ(in.Set(kDropsFrom, c.from), "");
        EXPECT_EQ(in.Set(kDrops, c.drops), "");
        EXPECT_EQ(in.Set(kWaterScale, c.scale), "");
        EXPECT_EQ(in.Set(kLight, c.light), "");
        int rippled = 0;
        for (size_t i = 0; i < kTimes.size(); ++i) {
            const auto in0 = Picture(97, 61, static_cast<int>(i));
            const auto out = in.Update(in0, static_cast<double>(kTimes[i]) / 1e6);
            ASSERT_EQ(Hash(out, 97, 61), Hash(expected[i], 97, 61)) << "frame " << i;
            ASSERT_TRUE(out == expected[i]) << "frame " << i;
            rippled += out != in0;
        }
        // (At this size, water of scale 2 and up without its light shows
        // no ripple in these frames: StreamRipples's frames are the same.)
        if (!c.Scale || c.Light == true) {
            EXPECT_GT(rippled, 0);
        }
    }
}

// The alpha byte carries no colour: noise in it makes no motion drops.
TEST(Frei0r, MotionIgnoresAlpha) {
    Instance clean(97, 61), noisy(97, 61);
    for (const Instance* in : {&clean, &noisy}) {
        EXPECT_EQ(in->Set(kSeed, "7"), "");
        EXPECT_EQ(in->Set(kDropsFrom, "motion"), "");
    }
    for (size_t i = 0; i < kTimes.size(); ++i) {
        const double t = static_cast<double>(kTimes[i]) / 1e6;
        EXPECT_EQ(Hash(clean.Update(Picture(97, 61, static_cast<int>(i)), t), 97, 61),
                  Hash(noisy.Update(Picture(97, 61, static_cast<int>(i), true), t), 97, 61))
            << "frame " << i;
    }
}

// A change of the water's parameters sets it up afresh at the next frame;
// the same value set again (MLT sets every parameter before every frame)
// changes nothing.
TEST(Frei0r, AChangeSetsTheWaterUpAfreshAtTheNextFrame) {
    StreamSettings s = Sized(64, 48);
    const auto seven = Reference(s, kTimes);
    s.Seed = 8;
    const std::vector<int64_t> later(kTimes.begin() + 5, kTimes.end());
    const auto eight = Reference(s, later, 5);
    Instance in(64, 48);
    for (size_t i = 0; i < kTimes.size(); ++i) {
        EXPECT_EQ(in.Set(kSeed, i < 5 ? "7" : "8"), "");
        EXPECT_EQ(in.Set(kDropsFrom, "rain"), "");
        const auto out = in.Update(Picture(64, 48, static_cast<int>(i)), static_cast<double>(kTimes[i]) / 1e6);
        EXPECT_TRUE(out == (i < 5 ? seven[i] : eight[i - 5])) << "frame " << i;
    }
}

// A frame before the one before it (an editor seeking back) starts the
// water again: the frames from there on are those of a run from the start.
TEST(Frei0r, AFrameBackInTimeStartsTheWaterAgain) {
    const auto expected = Reference(Sized(64, 48), kTimes);
    Instance in(64, 48);
    EXPECT_EQ(in.Set(kSeed, "7"), "");
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < kTimes.size(); ++i)
            EXPECT_TRUE(in.Update(Picture(64, 48, static_cast<int>(i)), static_cast<double>(kTimes[i]) / 1e6) ==
                        expected[i])
                << "pass " << pass << ", frame " << i;
}

// A seed from the clock is told, and that seed gives the same frames.
TEST(Frei0r, ASeedFromTheClockIsTold) {
    Instance clock(64, 48);
    ::testing::internal::CaptureStderr();
    const auto first = clock.Update(Picture(64, 48, 0), 0);
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(told.starts_with("ondel: seed ")) << told;
    const std::string seed = told.substr(12, told.find(' ', 12) - 12);
    EXPECT_EQ(told, "ondel: seed " + seed + " from the clock: seed " + seed + " repeats these drops\n");
    const auto expected = Reference(Sized(64, 48, ParseSeed(seed)), kTimes);
    EXPECT_TRUE(first == expected[0]);
    for (size_t i = 1; i < kTimes.size(); ++i)
        EXPECT_TRUE(clock.Update(Picture(64, 48, static_cast<int>(i)), static_cast<double>(kTimes[i]) / 1e6) ==
                    expected[i]);
    // Set up anew for another parameter, the water keeps the clock's seed, untold.
    EXPECT_EQ(clock.Set(kDrops, "steady"), "");
    ::testing::internal::CaptureStderr();
    clock.Update(Picture(64, 48, 0), 0.5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // An empty seed is the clock's too (ffmpeg's "||").
    EXPECT_EQ(clock.Set(kSeed, ""), "");
    EXPECT_EQ(clock.Get(kSeed), "");
}

// Each bad value is told in one line and ignored: the parameter keeps its
// value, and the frames are those of the values before.
TEST(Frei0r, ABadValueIsToldAndIgnored) {
    const struct {
        int index;
        const char* value;
        const char* told;
    } cases[] = {
        {kSeed, "-1", "seed takes clock or a whole number from 0 to 18446744073709551615, not '-1': it stays 7"},
        {kSeed, "18446744073709551616",
         "seed takes clock or a whole number from 0 to 18446744073709551615, not '18446744073709551616': it stays 7"},
        {kSeed, "7 ", "seed takes clock or a whole number from 0 to 18446744073709551615, not '7 ': it stays 7"},
        {kDropsFrom, "sideways", "drops-from takes rain, motion or both, not 'sideways': it stays both"},
        {kDropsFrom, "Rain", "drops-from takes rain, motion or both, not 'Rain': it stays both"},
        {kDrops, "wild", "drops takes auto, design or steady, not 'wild': it stays auto"},
        {kWaterScale, "0", "water-scale takes auto or a whole number from 1 to 16, not '0': it stays 2"},
        {kWaterScale, "17", "water-scale takes auto or a whole number from 1 to 16, not '17': it stays 2"},
        {kWaterScale, "1.5", "water-scale takes auto or a whole number from 1 to 16, not '1.5': it stays 2"},
        {kLight, "maybe", "light takes auto, on or off, not 'maybe': it stays on"},
        {5, "x", "there is no parameter 5: the parameters are 0 to 4"},
        {-1, "x", "there is no parameter -1: the parameters are 0 to 4"},
    };
    StreamSettings settings = Sized(64, 48);
    settings.From = DropsFrom::Both;
    settings.WaterScale = 2;
    settings.Light = true;
    const auto expected = Reference(settings, kTimes);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " " + c.value);
        Instance in(64, 48);
        EXPECT_EQ(in.Set(kSeed, "7"), "");
        EXPECT_EQ(in.Set(kDropsFrom, "both"), "");
        EXPECT_EQ(in.Set(kWaterScale, "2"), "");
        EXPECT_EQ(in.Set(kLight, "on"), "");
        for (size_t i = 0; i < kTimes.size(); ++i) {
            if (i == 3) {
                EXPECT_EQ(in.Set(c.index, c.value), "ondel: " + std::string(c.told) + "\n");
            }
            if (i > 3) {  // MLT sets every parameter before every frame: told once
                EXPECT_EQ(in.Set(c.index, c.value), "");
                if (c.index >= 0 && c.index < 5) {
                    EXPECT_NE(in.Get(c.index), c.value);
                }
            }
            EXPECT_TRUE(in.Update(Picture(64, 48, static_cast<int>(i)), static_cast<double>(kTimes[i]) / 1e6) ==
                        expected[i])
                << "frame " << i;
        }
    }
    // Told again after a good value.
    Instance again(64, 48);
    EXPECT_NE(again.Set(kDrops, "wild"), "");
    EXPECT_EQ(again.Set(kDrops, "wild"), "");
    EXPECT_EQ(again.Set(kDrops, "steady"), "");
    EXPECT_EQ(again.Set(kDrops, "wild"), "ondel: drops takes auto, design or steady, not 'wild': it stays steady\n");
    // A null string is an empty one: the default.
    Instance in(64, 48);
    EXPECT_EQ(in.Set(kDropsFrom, "motion"), "");
    EXPECT_EQ(in.Set(kDropsFrom, nullptr), "");
    EXPECT_EQ(in.Get(kDropsFrom), "");
}

// A size the water does not take: no instance, and the reason in one line.
TEST(Frei0r, ASizeTheWaterDoesNotTakeMakesNoInstance) {
    const struct {
        unsigned w, h;
    } sizes[] = {{0, 48}, {64, 0}, {0, 0}, {1, 600'000'000}, {70000, 70000}, {4'294'967'295u, 1}};
    for (const auto& s : sizes) {
        const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
        SCOPED_TRACE(size);
        ::testing::internal::CaptureStderr();
        const f0r_instance_t p = TheP().construct(s.w, s.h);
        const std::string told = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(p, nullptr);
        if (p) TheP().destruct(p);
        EXPECT_EQ(told, "ondel: " + WaterSizeProblem(s.w, s.h) + "\n");
    }
}

// A scale at which the water does not take the size: told once, and the
// frames go through unchanged until the scale is one it takes.
TEST(Frei0r, WaterThatCannotBeLetsTheFramesThrough) {
    const int32_t w = 1, h = 1'200'000;
    ASSERT_EQ(WaterSizeProblem(w, h), "");
    ASSERT_NE(WaterSizeProblem(w, h, 1), "");
    Instance in(w, h);
    EXPECT_EQ(in.Set(kSeed, "7"), "");
    EXPECT_EQ(in.Set(kWaterScale, "1"), "");
    const auto picture = Picture(w, h, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(in.Update(picture, 0) == picture);
    EXPECT_TRUE(in.Update(picture, 0.04) == picture);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ondel: " + WaterSizeProblem(w, h, 1) + "; the frames go through unchanged\n");
    EXPECT_EQ(in.Set(kWaterScale, "auto"), "");
    const auto expected = Reference(Sized(w, h), {80000});
    EXPECT_TRUE(in.Update(picture, 0.08) == expected[0]);
}

// A size whose water would not fit in memory makes no instance, in the
// core's words (animation/memory.h), as the GStreamer element refuses its
// caps: here under an address-space limit 512 MiB above what the process
// takes, which 640 x 480 frames fit in and 16384 x 16384 frames (a frame of
// 1 GiB to read and one to write) do not.
TEST(Frei0r, ASizeTheMemoryDoesNotHoldMakesNoInstance) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer maps its shadow memory as it goes, which an address-space limit breaks";
#endif
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_GT(testing::AddressSpaceInUse(), 0);
    const rlimit tight = testing::AddressSpaceRoom(saved, int64_t{512} << 20);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const f0r_instance_t small = TheP().construct(640, 480);
    const f0r_instance_t large = TheP().construct(16384, 16384);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(small, nullptr);
    if (small) TheP().destruct(small);
    EXPECT_EQ(large, nullptr);
    if (large) TheP().destruct(large);
    const std::string start = "ondel: water for 16384x16384 frames needs about 2.0 GiB of memory, more than the ";
    const std::string end = " that the address-space limit (ulimit -v) leaves\n";
    EXPECT_TRUE(told.starts_with(start) && told.ends_with(end)) << told;
    EXPECT_EQ(told.find('\n'), told.size() - 1) << "one line";
}

// A host that gives no frame, or the same memory in and out, crashes nothing.
TEST(Frei0r, NoFrameCrashesNothing) {
    Instance in(64, 48);
    TheP().update(in.p, 0, nullptr, nullptr);
    auto frame = Picture(64, 48, 0);
    const auto before = frame;
    ::testing::internal::CaptureStderr();
    TheP().update(in.p, 0.04, frame.data(), frame.data());
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(told.starts_with("ondel: ")) << told;  // the clock's seed, and maybe why
    TheP().update(nullptr, 0, frame.data(), frame.data());
    TheP().setParam(nullptr, nullptr, 0);
    TheP().setParam(in.p, nullptr, 0);
    TheP().getParam(in.p, nullptr, 0);
}

}  // namespace
}  // namespace ondel
