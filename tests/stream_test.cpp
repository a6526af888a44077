// Moving pictures: the pace of their drop ticks, the drops from motion, and
// the core every surface shares (a still picture's stream against the
// window's frames is in render_run_test.cpp, with the golden runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "animation/motion.h"
#include "animation/pace.h"
#include "animation/stream.h"
#include "animation/water.h"
#include "ondel/ripple.h"

// Every allocation through operator new in this program is counted.
#include "counting_new.h"

namespace ondel {
namespace {

constexpr StreamPace::Micros kMs = 1000;

TEST(StreamPace, DropTicksByTheStreamsClock) {
    const struct {
        const char* name;
        std::vector<StreamPace::Micros> times;
        std::vector<int> ticks;
    } cases[] = {
        // The window's own pace: ticks at 45, 90, ... ms of a clock that
        // starts 50 ms before the first frame; frame 9 (400 ms) gets two.
        {"20 frames a second", {0, 50, 100, 150, 200, 250, 300, 350, 400, 450}, {1, 1, 1, 1, 1, 1, 1, 1, 2, 1}},
        {"the same from an hour in", {3600000, 3600050, 3600100, 3600400}, {1, 1, 1, 7}},
        // 60 a second: a tick every third frame or so.
        {"60 frames a second", {0, 16, 33, 50, 66, 83, 100, 116}, {1, 0, 0, 1, 0, 0, 1, 0}},
        {"5 frames a second", {0, 200, 400, 600}, {1, 4, 5, 4}},
        {"the same time twice", {0, 0, 50}, {1, 0, 1}},
        // A gap of exactly 500 ms still counts its ticks; a longer one, or a
        // step back in time, starts the clock afresh.
        {"a gap of 500 ms", {0, 50, 550}, {1, 1, 11}},
        {"a gap of 501 ms", {0, 50, 551, 601}, {1, 1, 1, 1}},
        {"a seek back", {0, 50, 100, 20, 70}, {1, 1, 1, 1, 1}},
        {"negative times", {-100, -50, 0}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        StreamPace pace;
        std::vector<int> ticks;
        for (StreamPace::Micros t : c.times) ticks.push_back(pace.DropTicksBefore(t * kMs));
        EXPECT_EQ(ticks, c.ticks) << c.name;
    }
}

TEST(StreamPace, RestartTakesTheNextFrameAsTheFirst) {
    StreamPace pace;
    EXPECT_EQ(pace.DropTicksBefore(0), 1);
    EXPECT_EQ(pace.DropTicksBefore(30 * kMs), 0);
    pace.Restart();
    // The fresh clock starts at -10 ms: ticks at 35, 80, 125 ms.
    EXPECT_EQ(pace.DropTicksBefore(40 * kMs), 1);
    EXPECT_EQ(pace.DropTicksBefore(80 * kMs), 1);
    EXPECT_EQ(pace.DropTicksBefore(120 * kMs), 0);
    EXPECT_EQ(pace.DropTicksBefore(125 * kMs), 1);
}

// A frame of grey 100, bottom row first in memory unless said otherwise;
// pixels set by the water's coordinates (row 0 at the bottom).
class Picture {
public:
    Picture(int32_t w, int32_t h, RowOrder order = RowOrder::BottomFirst, uint32_t grey = 100)
        : w_(w), h_(h), order_(order), pixels_(static_cast<size_t>(w) * static_cast<size_t>(h), Grey(grey)) {}

    static uint32_t Grey(uint32_t v) { return 0xFF000000u | v << 16 | v << 8 | v; }

    uint32_t& At(int32_t x, int32_t y) {
        const int32_t row = order_ == RowOrder::TopFirst ? h_ - 1 - y : y;
        return pixels_[static_cast<size_t>(row) * static_cast<size_t>(w_) + static_cast<size_t>(x)];
    }
    // The rectangle [x0, x1) x [y0, y1) set to `value`.
    Picture& Fill(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t value) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x) At(x, y) = value;
        return *this;
    }
    ConstFrameView View() const { return {pixels_.data(), w_, h_, 4 * ptrdiff_t{w_}, order_}; }
    FrameView View() { return {pixels_.data(), w_, h_, 4 * ptrdiff_t{w_}, order_}; }
    const std::vector<uint32_t>& Pixels() const { return pixels_; }

private:
    int32_t w_, h_;
    RowOrder order_;
    std::vector<uint32_t> pixels_;
};

using Cells = std::vector<MotionDrops::Cell>;

Cells Find(MotionDrops& motion, const Picture& p) {
    const auto found = motion.Find(p.View());
    return {found.begin(), found.end()};
}

// 200 x 150: blocks of 16, twelve columns (the last 24 wide) and nine rows
// (the last 22 high); a drop a frame at most.
TEST(MotionDrops, ABlockThatBeginsToChangeGetsADropAtItsCentre) {
    for (RowOrder order : {RowOrder::BottomFirst, RowOrder::TopFirst}) {
        MotionDrops motion(200, 150);
        ASSERT_EQ(motion.BlockSize(), 16);
        ASSERT_EQ(motion.Limit(), 1);
        EXPECT_EQ(Find(motion, Picture(200, 150, order)), Cells{}) << "the first frame";
        EXPECT_EQ(Find(motion, Picture(200, 150, order)), Cells{}) << "nothing moved";
        Picture corner(200, 150, order);
        corner.Fill(176, 128, 200, 150, Picture::Grey(0));  // the last block, 176..199 x 128..149
        EXPECT_EQ(Find(motion, corner), (Cells{{188, 139}}));
        EXPECT_EQ(Find(motion, corner), Cells{}) << "it stayed";
        Picture moved(200, 150, order);
        moved.Fill(48, 32, 64, 48, Picture::Grey(220));
        EXPECT_EQ(Find(motion, moved), (Cells{{56, 40}})) << "the larger of two changes";
    }
}

// A block that keeps changing gets its drop where the change begins, and
// again only after it was still for a frame.
TEST(MotionDrops, OnlyWhereTheChangeBegins) {
    MotionDrops motion(200, 150);
    Find(motion, Picture(200, 150));
    std::vector<size_t> drops;
    for (uint32_t grey : {150u, 200u, 250u, 250u, 200u, 150u}) drops.push_back(Find(motion, Picture(200, 150).Fill(0, 0, 16, 16, Picture::Grey(grey))).size());
    EXPECT_EQ(drops, (std::vector<size_t>{1, 0, 0, 0, 1, 0}));
}

TEST(MotionDrops, MoreThanTheThresholdMakesADrop) {
    for (uint32_t step : {9u, 10u, 11u}) {
        MotionDrops motion(200, 150);
        Find(motion, Picture(200, 150));
        Picture brighter(200, 150);
        brighter.Fill(0, 0, 16, 16, Picture::Grey(100 + step));
        EXPECT_EQ(Find(motion, brighter).size(), step > MotionDrops::kThreshold ? 1u : 0u) << step;
    }
}

// 1000 x 600 takes two drops a frame: of five blocks that begin to change,
// the two that changed most, most first. When more than a quarter change,
// none (a cut), and the cut's frame is what the next one is held against.
TEST(MotionDrops, BoundedDropsAFrameAndNoneAtACut) {
    MotionDrops motion(1000, 600);
    ASSERT_EQ(motion.BlockSize(), 16);
    ASSERT_EQ(motion.Limit(), 2);
    Find(motion, Picture(1000, 600));
    Picture five(1000, 600);
    for (int32_t k = 0; k < 5; ++k) five.Fill(32 * k, 64, 32 * k + 16, 80, Picture::Grey(120 + 20 * static_cast<uint32_t>(k)));
    EXPECT_EQ(Find(motion, five), (Cells{{136, 72}, {104, 72}}));

    Picture cut(1000, 600, RowOrder::BottomFirst, 30);
    EXPECT_EQ(Find(motion, cut), Cells{});
    EXPECT_EQ(Find(motion, Picture(1000, 600, RowOrder::BottomFirst, 30)), Cells{});
    EXPECT_EQ(Find(motion, Picture(1000, 600, RowOrder::BottomFirst, 30).Fill(0, 0, 16, 16, 0)), (Cells{{8, 8}}));
}

// Only colour counts: the byte the frame's format leaves without colour may
// change at will.
TEST(MotionDrops, TheColourlessByteIsIgnored) {
    for (int colorless : {0, 3}) {
        for (int cleared : {0, 3}) {
            MotionDrops motion(200, 150, colorless);
            Picture p(200, 150);
            Find(motion, p);
            p.Fill(0, 0, 16, 16, Picture::Grey(100) & ~(0xFFu << (8 * cleared)));  // one byte of each pixel cleared
            EXPECT_EQ(Find(motion, p).size(), colorless == cleared ? 0u : 1u)
                << "byte " << cleared << " cleared, byte " << colorless << " colourless";
        }
    }
    EXPECT_THROW(MotionDrops(200, 150, 4), std::invalid_argument);
}

TEST(MotionDrops, RestartForgetsThePreviousFrame) {
    MotionDrops motion(200, 150);
    Find(motion, Picture(200, 150));
    motion.Restart();
    EXPECT_EQ(Find(motion, Picture(200, 150).Fill(0, 0, 16, 16, 0)), Cells{});
}

StreamSettings Settings(int32_t w, int32_t h, DropsFrom from, unsigned threads = 1) {
    StreamSettings s;
    s.Width = w;
    s.Height = h;
    s.Seed = 5;
    s.From = from;
    s.Threads = threads;
    return s;
}

// Frames of a square that moves across a still picture, and the stream's
// output for each, 40 ms apart.
std::vector<std::vector<uint32_t>> MovingSquare(StreamRipples& stream, int frames, int first = 0) {
    std::vector<std::vector<uint32_t>> out;
    const int32_t w = stream.Water().ImgWidth, h = stream.Water().ImgHeight;
    for (int n = first; n < first + frames; ++n) {
        Picture in(w, h, RowOrder::TopFirst);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) in.At(x, y) = (static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u) & 0xFFFFFF;
        in.Fill(4 * n % (w - 20), 20, 4 * n % (w - 20) + 20, 40, Picture::Grey(255));
        Picture frame(w, h, RowOrder::TopFirst, 0);
        stream.Step(in.View(), frame.View(), n * 40 * kMs);
        out.push_back(frame.Pixels());
    }
    return out;
}

TEST(StreamRipples, RestartGivesWhatANewStartGives) {
    for (int32_t scale : {1, 3}) {
        StreamSettings settings = Settings(120, 90, DropsFrom::Both, 2);
        settings.WaterScale = scale;
        StreamRipples used(settings);
        MovingSquare(used, 30);
        used.DropAt(10, 10);
        used.Restart();
        StreamRipples fresh(settings);
        EXPECT_TRUE(MovingSquare(used, 20, 100) == MovingSquare(fresh, 20, 100)) << "scale " << scale;
    }
}

TEST(StreamRipples, DropsComeFromWhereTheyAreAskedFor) {
    StreamRipples rain(Settings(120, 90, DropsFrom::Rain)), motion(Settings(120, 90, DropsFrom::Motion)),
        both(Settings(120, 90, DropsFrom::Both));
    const auto fromRain = MovingSquare(rain, 40), fromMotion = MovingSquare(motion, 40), fromBoth = MovingSquare(both, 40);
    EXPECT_NE(fromRain, fromMotion);
    EXPECT_NE(fromBoth, fromRain);
    EXPECT_NE(fromBoth, fromMotion);

    // A still picture does not move: from motion alone the water stays still.
    StreamRipples still(Settings(120, 90, DropsFrom::Motion));
    Picture in(120, 90, RowOrder::TopFirst, 77), frame(120, 90, RowOrder::TopFirst, 0);
    for (int n = 0; n < 20; ++n) {
        still.Step(in.View(), frame.View(), n * 50 * kMs);
        ASSERT_EQ(frame.Pixels(), in.Pixels()) << "frame " << n;
    }
}

// A pointer's drop: the table's next drop, at the place counted from the top.
TEST(StreamRipples, DropAtTakesThePointersPlace) {
    StreamSettings settings = Settings(120, 90, DropsFrom::Rain);
    settings.Rule = DropRule::Design;
    StreamRipples stream(settings);
    const RippleState& water = stream.Water();
    const auto height = [&](int32_t x, int32_t y) { return water.Heights[static_cast<size_t>(x * water.ColStride + 2 * y + water.CurPage)]; };
    const std::vector<int32_t> still = water.Heights;
    for (auto [x, y] : {std::pair{-1, 0}, {120, 5}, {5, -1}, {5, 90}}) {
        stream.DropAt(x, y);
        EXPECT_EQ(water.Heights, still) << "outside: " << x << ", " << y;
    }
    stream.DropAt(30, 0);  // the top row: row 89 of the water
    EXPECT_EQ(height(30, 89), water.Drops[0].Amplitude);
    stream.DropAt(60, 45);
    EXPECT_EQ(height(60, 44), water.Drops[1].Amplitude);
}

TEST(StreamRipples, StepsAllocateNothing) {
    for (unsigned threads : {1u, 2u}) {
      for (int32_t scale : {1, 3}) {
        StreamSettings settings = Settings(538, 402, DropsFrom::Both, threads);
        settings.WaterScale = scale;
        settings.Light = scale > 1;
        StreamRipples stream(settings);
        MovingSquare(stream, 2);
        Picture in(538, 402, RowOrder::TopFirst, 50), frame(538, 402, RowOrder::TopFirst);
        const long before = testing::Allocations();
        for (int n = 0; n < 30; ++n) {
            in.Fill(8 * n, 100, 8 * n + 40, 140, Picture::Grey(250));
            stream.Step(in.View(), frame.View(), (2 + n) * 33 * kMs);
            stream.DropAt(n, n);
        }
        EXPECT_EQ(testing::Allocations() - before, 0) << threads << " threads, scale " << scale;
      }
    }
}

TEST(StreamRipples, RefusesWhatTheWaterCannotTake) {
    EXPECT_THROW(StreamRipples(Settings(0, 90, DropsFrom::Rain)), std::invalid_argument);
    StreamSettings settings = Settings(120, 90, DropsFrom::Motion);
    settings.Colorless = 7;
    EXPECT_THROW(StreamRipples{settings}, std::invalid_argument);
    StreamRipples stream(Settings(120, 90, DropsFrom::Both));
    Picture in(121, 90), frame(120, 90);
    EXPECT_THROW(stream.Step(in.View(), frame.View(), 0), std::invalid_argument);
}

// The water's resolution when none is asked for: the design's water up to
// the design's sizes, above them the smallest scale whose field is of the
// design's size, with the design's drops and the light on.
TEST(WaterChoice, AutoIsTheDesignUpToItsSizesAndADesignSizedFieldAbove) {
    const struct { int32_t w, h, scale; DropRule rule; bool light; } cases[] = {
        {538, 402, 1, DropRule::Design, false},  {571, 428, 1, DropRule::Design, false},
        {998, 1, 1, DropRule::Design, false},    {572, 428, 2, DropRule::Design, true},
        {1280, 720, 3, DropRule::Design, true},  {1920, 1080, 4, DropRule::Design, true},
        {3840, 2160, 7, DropRule::Design, true}, {7680, 4320, 13, DropRule::Design, true},
        {20000, 20000, 16, DropRule::Steady, true},  // past the largest scale: a larger field, steady drops
    };
    for (const auto& c : cases) {
        const WaterChoice w = ChooseWater(c.w, c.h);
        EXPECT_EQ(w.Scale, c.scale) << c.w << "x" << c.h;
        EXPECT_EQ(AutoWaterScale(c.w, c.h), c.scale) << c.w << "x" << c.h;
        EXPECT_EQ(w.Rule, c.rule) << c.w << "x" << c.h;
        EXPECT_EQ(w.Light, c.light) << c.w << "x" << c.h;
    }
    // What is asked for is kept; the rule follows the field of the scale asked for.
    const WaterChoice two = ChooseWater(1920, 1080, 2);
    EXPECT_EQ(two.Scale, 2);
    EXPECT_EQ(two.Rule, DropRule::Steady);
    EXPECT_TRUE(two.Light);
    const WaterChoice asked = ChooseWater(1920, 1080, 1, DropRule::Design, false);
    EXPECT_EQ(asked.Scale, 1);
    EXPECT_EQ(asked.Rule, DropRule::Design);
    EXPECT_FALSE(asked.Light);
    // At scale 1 the frames are the design's, which have no light.
    EXPECT_FALSE(ChooseWater(1920, 1080, 1, std::nullopt, true).Light);
    EXPECT_TRUE(ChooseWater(538, 402, 2, std::nullopt, true).Light);
}

TEST(WaterChoice, SettingsFromText) {
    EXPECT_EQ(ParseWaterScale("--water-scale", "auto"), std::nullopt);
    EXPECT_EQ(ParseWaterScale("--water-scale", "1"), 1);
    EXPECT_EQ(ParseWaterScale("--water-scale", "16"), 16);
    EXPECT_EQ(ParseWaterScale("--water-scale", "04"), 4);
    for (const char* bad : {"0", "17", "-2", "+2", " 2", "2x", "", "Auto", "99999999999"}) {
        try {
            ParseWaterScale("water-scale", bad);
            ADD_FAILURE() << "took '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "water-scale takes auto or a whole number from 1 to 16, not '" + std::string(bad) + "'");
        }
    }
    EXPECT_EQ(ParseLight("--light", "on"), true);
    EXPECT_EQ(ParseLight("--light", "off"), false);
    EXPECT_EQ(ParseLight("--light", "auto"), std::nullopt);
    for (const char* bad : {"yes", "", "ON", "1"}) {
        try {
            ParseLight("light", bad);
            ADD_FAILURE() << "took '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "light takes auto, on or off, not '" + std::string(bad) + "'");
        }
    }
    EXPECT_EQ(WaterScaleError("waterScale", "x\n"), "waterScale takes auto or a whole number from 1 to 16, not 'x?'");
}

// Motion's blocks and drops a frame follow the water's field: at scale s a
// drop is s pixels a cell.
TEST(MotionDrops, BlocksAndLimitFollowTheField) {
    const struct { int32_t w, h, scale, block, limit; } cases[] = {
        {538, 402, 1, 16, 1}, {1920, 1080, 1, 32, 3}, {1920, 1080, 2, 32, 2},
        {1920, 1080, 4, 32, 1}, {3840, 2160, 7, 56, 1}, {3840, 2160, 2, 64, 3},
    };
    for (const auto& c : cases) {
        const MotionDrops motion(c.w, c.h, 3, c.scale);
        EXPECT_EQ(motion.BlockSize(), c.block) << c.w << "x" << c.h << " at scale " << c.scale;
        EXPECT_EQ(motion.Limit(), c.limit) << c.w << "x" << c.h << " at scale " << c.scale;
    }
    EXPECT_THROW(MotionDrops(200, 150, 3, 0), std::invalid_argument);
    EXPECT_THROW(MotionDrops(200, 150, 3, kMaxWaterScale + 1), std::invalid_argument);
}

// At scale 4 a pointer's drop and a moving block's land on the cell under
// their pixel: pixel (x, y) from the bottom lies on cell (x / 4, y / 4).
TEST(StreamRipples, DropsLandOnTheCellUnderTheirPixel) {
    StreamSettings settings = Settings(120, 90, DropsFrom::Motion);
    settings.WaterScale = 4;
    settings.Rule = DropRule::Design;
    StreamRipples stream(settings);
    const RippleState& water = stream.Water();
    ASSERT_EQ(water.FieldWidth, 30);
    ASSERT_EQ(water.FieldHeight, 23);
    const auto height = [&](int32_t x, int32_t y) { return water.Heights[static_cast<size_t>(x * water.ColStride + 2 * y + water.CurPage)]; };
    stream.DropAt(61, 0);  // the top row, 89 from the bottom
    EXPECT_EQ(height(15, 22), water.Drops[0].Amplitude);
    stream.DropAt(119, 89);  // the bottom right corner
    EXPECT_EQ(height(29, 0), water.Drops[1].Amplitude);

    // Blocks of 32 pixels, the last ones wider and taller: block (1, 1),
    // pixels 32 to 63 across and 32 to 89 up, begins to change. Its centre,
    // pixel (48, 61), lies on cell (12, 15).
    StreamRipples moving(settings);
    Picture still(120, 90, RowOrder::TopFirst), changed(120, 90, RowOrder::TopFirst);
    changed.Fill(48, 32, 64, 48, Picture::Grey(230));
    Picture frame(120, 90, RowOrder::TopFirst);
    moving.Step(still.View(), frame.View(), 0);
    const std::vector<int32_t> before = moving.Water().Heights;
    moving.Step(changed.View(), frame.View(), 40 * kMs);
    const RippleState& w = moving.Water();
    // The drop was stamped on the page the step read, now the older one.
    EXPECT_EQ(w.Heights[static_cast<size_t>(12 * w.ColStride + 2 * 15 + (1 - w.CurPage))], w.Drops[0].Amplitude);
    EXPECT_NE(w.Heights, before);
}

TEST(StreamRipples, ScaleAndLightFromTheSettingsOrAuto) {
    StreamRipples window(Settings(538, 402, DropsFrom::Rain));
    EXPECT_EQ(window.WaterScale(), 1);
    EXPECT_FALSE(window.Light());
    EXPECT_FALSE(window.Water().Light.On);
    StreamSettings video = Settings(1920, 1080, DropsFrom::Rain);
    video.Colorless = 0;
    StreamRipples automatic(video);
    EXPECT_EQ(automatic.WaterScale(), 4);
    EXPECT_EQ(automatic.Rule(), DropRule::Design);
    EXPECT_EQ(automatic.Water().FieldWidth, 480);
    EXPECT_TRUE(automatic.Water().Light.On);
    EXPECT_EQ(automatic.Water().Light.Colorless, 0);
    video.WaterScale = 2;
    video.Light = false;
    StreamRipples asked(video);
    EXPECT_EQ(asked.WaterScale(), 2);
    EXPECT_EQ(asked.Rule(), DropRule::Steady);
    EXPECT_FALSE(asked.Water().Light.On);
    video.WaterScale = 17;
    EXPECT_THROW(StreamRipples{video}, std::invalid_argument);
}

}  // namespace
}  // namespace ondel
