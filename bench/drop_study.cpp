// How high the water climbs and how much of the picture it moves under each
// drop rule, over long runs on the window's tick schedule (a drop burst every
// 45 ms, a frame every 50 ms, the burst first when both fall due).
//
// Every rule takes the same draws as DropBurst; they differ only in what a
// stamp writes. Besides the engine's two rules the study runs the candidates
// that were weighed against them:
//
//   design         DropRule::Design: a stamp overwrites its disc in the
//                  current page
//   steady         DropRule::Steady: where W + H >= 1000 the values are added
//                  to interior cells and overwrite border cells; below, design
//   both-pages     the design's values written into both pages
//   add            the design's values added to the current page, border too
//   radius-switch  design for drops of radius 4, steady for wider ones
//   radius-cap     design with every radius cut to 4
//
// Each run samples every --every frames the largest |height| seen since the
// last sample (after every step, both pages) and the share of pixels
// displaced in that frame. A run stops early once a height reaches 2^30:
// the field is then about to wrap and what follows is noise.
//
//   build/bench/ondel_drop_study [--sizes 1920x1080,3840x2160] [--frames 10000]
//       [--seeds 1,2,3] [--rules design,steady,...] [--every 500]
//
// It prints one row per sample and then a summary per rule and size as
// Markdown tables on standard output, progress on standard error.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "animation/schedule.h"
#include "animation/window_description.h"
#include "ondel/ripple.h"

namespace {

using ondel::DropSpec;
using ondel::RippleState;

constexpr int64_t kRunaway = int64_t{1} << 30;

// Where cell (col, row) keeps its height on page `page`.
int32_t& Cell(RippleState& s, int64_t col, int64_t row, int32_t page) {
    return s.Heights[static_cast<size_t>(col * s.ColStride + 2 * row + page)];
}

// Runs the design's stamp and hands each cell of its disc to `meet` with the
// height it had before and the value the design writes, so that a candidate
// can combine the two as it likes. The cells of the square are first set to
// a value no stamp writes; those ApplyDrop leaves alone get their height back.
template <typename Meet>
void StampWith(RippleState& s, const DropSpec& d, Meet meet) {
    constexpr int32_t kMarker = std::numeric_limits<int32_t>::min();
    const int64_t c0 = std::max<int64_t>(int64_t{d.X} - d.Radius, 0);
    const int64_t c1 = std::min<int64_t>(int64_t{d.X} + d.Radius, s.ImgWidth - 1);
    const int64_t r0 = std::max<int64_t>(int64_t{d.Y} - d.Radius, 0);
    const int64_t r1 = std::min<int64_t>(int64_t{d.Y} + d.Radius, s.ImgHeight - 1);
    static std::vector<int32_t> before;
    before.clear();
    for (int64_t c = c0; c <= c1; ++c)
        for (int64_t r = r0; r <= r1; ++r) {
            before.push_back(Cell(s, c, r, s.CurPage));
            Cell(s, c, r, s.CurPage) = kMarker;
        }
    ondel::ApplyDrop(s, d);
    size_t i = 0;
    for (int64_t c = c0; c <= c1; ++c)
        for (int64_t r = r0; r <= r1; ++r, ++i) {
            int32_t& h = Cell(s, c, r, s.CurPage);
            if (h == kMarker) {
                h = before[i];
            } else {
                meet(s, c, r, before[i], h);
            }
        }
}

int32_t Sum(int32_t a, int32_t b) {  // wraps like the engine's height arithmetic
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void StampBothPages(RippleState& s, const DropSpec& d) {
    StampWith(s, d, [](RippleState& t, int64_t c, int64_t r, int32_t, int32_t value) {
        Cell(t, c, r, 1 - t.CurPage) = value;
    });
}

void StampAdd(RippleState& s, const DropSpec& d) {
    StampWith(s, d, [](RippleState& t, int64_t c, int64_t r, int32_t old, int32_t value) {
        Cell(t, c, r, t.CurPage) = Sum(old, value);
    });
}

void StampRadiusSwitch(RippleState& s, const DropSpec& d) {
    ondel::ApplyDrop(s, d, d.Radius <= 4 ? ondel::DropRule::Design : ondel::DropRule::Steady);
}

void StampRadiusCap(RippleState& s, const DropSpec& d) {
    DropSpec capped = d;
    capped.Radius = std::min(d.Radius, 4);
    ondel::ApplyDrop(s, capped);
}

using Burst = void (*)(RippleState&, ondel::RandomSource&);

// DropBurst's draws (a count, then one index per drop) with another stamp.
template <void (*Stamp)(RippleState&, const DropSpec&)>
void BurstWith(RippleState& s, ondel::RandomSource& rng) {
    const int32_t k = ondel::RoundToLong((s.ImgHeight + s.ImgWidth) * 0.005);
    const int32_t count = ondel::RoundToLong(static_cast<double>(rng.RandomUnit()) * k);
    for (int32_t n = 0; n < count; ++n) {
        const int32_t j = ondel::RoundToLong(static_cast<double>(rng.RandomUnit()) * 99);
        Stamp(s, s.Drops[static_cast<size_t>(j)]);
    }
}

struct Rule {
    const char* name;
    Burst burst;
};

const Rule kRules[] = {
    {"design", [](RippleState& s, ondel::RandomSource& r) { ondel::DropBurst(s, r, ondel::DropRule::Design); }},
    {"steady", [](RippleState& s, ondel::RandomSource& r) { ondel::DropBurst(s, r, ondel::DropRule::Steady); }},
    {"both-pages", BurstWith<StampBothPages>},
    {"add", BurstWith<StampAdd>},
    {"radius-switch", BurstWith<StampRadiusSwitch>},
    {"radius-cap", BurstWith<StampRadiusCap>},
};

struct Sample {
    int64_t frame;
    int64_t largest;   // largest |height| since the previous sample
    double displaced;  // share of the frame's pixels taken from elsewhere
};

struct Run {
    std::vector<Sample> samples;
    int64_t runawayFrame = 0;  // first frame with a height of 2^30 or more; 0 if none
    double seconds = 0;
};

int64_t LargestHeight(const RippleState& s) {
    int32_t lo = 0, hi = 0;  // a plain loop, which the compiler vectorises
    for (const int32_t h : s.Heights) lo = std::min(lo, h), hi = std::max(hi, h);
    return std::max(-int64_t{lo}, int64_t{hi});
}

Run Study(const Rule& rule, int32_t w, int32_t h, uint64_t seed, int64_t frames, int64_t every) {
    const auto start = std::chrono::steady_clock::now();
    RippleState s;
    ondel::InitRippleState(s, w, h);
    // Every source pixel differs, so a frame pixel is displaced exactly when
    // it differs from its source pixel.
    std::vector<int32_t> picture(static_cast<size_t>(w) * static_cast<size_t>(h));
    std::iota(picture.begin(), picture.end(), 0);
    ondel::LoadSourceImage(s, picture);
    ondel::SystemRandom rng(seed);
    ondel::InitDrops(s, rng);

    ondel::TickSchedule ticks(ondel::kFrmOndel, 0);

    Run run;
    int64_t largest = 0;
    for (int64_t frame = 0; frame < frames;) {
        if (ticks.PopDue(*ticks.NextDue()) == ondel::Tick::Drop) {
            rule.burst(s, rng);
            continue;
        }
        ondel::StepFrame(s);
        ++frame;
        largest = std::max(largest, LargestHeight(s));
        const bool runaway = largest >= kRunaway;
        if (frame % every == 0 || runaway) {
            size_t moved = 0;
            for (size_t i = 0; i < s.OutPixels.size(); ++i) moved += s.OutPixels[i] != s.SrcPixels[i];
            const double displaced = static_cast<double>(moved) / static_cast<double>(s.OutPixels.size());
            run.samples.push_back({frame, largest, displaced});
            largest = 0;
        }
        if (runaway) {
            run.runawayFrame = frame;
            break;
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// Prints the usage, after the problem if there is one, and exits: 0 when
// asked for, 2 after a wrong command line.
[[noreturn]] void Usage(const std::string& problem) {
    FILE* out = problem.empty() ? stdout : stderr;
    if (!problem.empty()) std::fprintf(out, "ondel_drop_study: %s\n", problem.c_str());
    std::fprintf(out,
                 "usage: ondel_drop_study [--sizes WxH,...] [--frames N] [--seeds S,...] "
                 "[--rules NAME,...] [--every N]\n"
                 "defaults: --sizes 1920x1080,3840x2160 --frames 10000 --seeds 1,2,3 --every 500, every rule\n"
                 "rules:");
    for (const Rule& r : kRules) std::fprintf(out, " %s", r.name);
    std::fprintf(out, "\n");
    std::exit(problem.empty() ? 0 : 2);
}

std::vector<std::string_view> Split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (size_t at = 0; at <= text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        parts.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return parts;
}

int64_t Number(std::string_view text) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 1) {
        Usage("not a positive number: " + std::string(text));
    }
    return v;
}

std::string Thousands(int64_t v) {
    std::string digits = std::to_string(v), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<int32_t, int32_t>> sizes = {{1920, 1080}, {3840, 2160}};
    std::vector<uint64_t> seeds = {1, 2, 3};
    std::vector<const Rule*> rules;
    for (const Rule& r : kRules) rules.push_back(&r);
    int64_t frames = 10000, every = 500;

    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help") Usage("");
        if (i + 1 >= argc) Usage("missing value after " + std::string(flag));
        const std::string_view value = argv[++i];
        if (flag == "--sizes") {
            sizes.clear();
            for (std::string_view size : Split(value)) {
                const size_t x = size.find('x');
                if (x == std::string_view::npos) Usage("not a size: " + std::string(size));
                const int64_t w = Number(size.substr(0, x)), h = Number(size.substr(x + 1));
                if (!ondel::ValidRippleSize(w, h)) Usage("size out of range: " + std::string(size));
                sizes.emplace_back(static_cast<int32_t>(w), static_cast<int32_t>(h));
            }
        } else if (flag == "--seeds") {
            seeds.clear();
            for (std::string_view seed : Split(value)) seeds.push_back(static_cast<uint64_t>(Number(seed)));
        } else if (flag == "--rules") {
            rules.clear();
            for (std::string_view name : Split(value)) {
                const auto it = std::find_if(std::begin(kRules), std::end(kRules),
                                             [&](const Rule& r) { return name == r.name; });
                if (it == std::end(kRules)) Usage("no such rule: " + std::string(name));
                rules.push_back(it);
            }
        } else if (flag == "--frames") {
            frames = Number(value);
        } else if (flag == "--every") {
            every = Number(value);
        } else {
            Usage("unknown flag " + std::string(flag));
        }
    }

    std::map<std::pair<const Rule*, std::pair<int32_t, int32_t>>, std::vector<std::pair<uint64_t, Run>>> results;
    std::printf("| rule | size | seed | frame | largest \\|h\\| | displaced |\n|---|---|---|---|---|---|\n");
    for (const auto& size : sizes) {
        for (const Rule* rule : rules) {
            for (uint64_t seed : seeds) {
                Run run = Study(*rule, size.first, size.second, seed, frames, every);
                std::fprintf(stderr, "%s %dx%d seed %llu: %.0f s", rule->name, size.first, size.second,
                             static_cast<unsigned long long>(seed), run.seconds);
                if (run.runawayFrame) {
                    std::fprintf(stderr, ", ran away at frame %lld", static_cast<long long>(run.runawayFrame));
                }
                std::fprintf(stderr, "\n");
                for (const Sample& x : run.samples) {
                    std::printf("| %s | %dx%d | %llu | %lld | %s | %.3f |\n", rule->name, size.first, size.second,
                                static_cast<unsigned long long>(seed), static_cast<long long>(x.frame),
                                Thousands(x.largest).c_str(), x.displaced);
                }
                std::fflush(stdout);
                results[{rule, size}].emplace_back(seed, std::move(run));
            }
        }
    }

    // Per rule and size, over all seeds: the largest height of the whole
    // run; the median of the samples' largest heights, which shows whether
    // that was a rare crest; the range of the displaced share from frame 1000
    // on (the water takes a few hundred frames to fill); the runs that ran away.
    std::printf("\n| rule | size | frames | largest \\|h\\| | median of the samples "
                "| displaced from frame 1000 | ran away |\n|---|---|---|---|---|---|---|\n");
    for (const auto& size : sizes) {
        for (const Rule* rule : rules) {
            std::vector<int64_t> largest;
            double lo = 1, hi = 0;
            std::string away;
            for (const auto& [seed, run] : results[{rule, size}]) {
                for (const Sample& x : run.samples) {
                    largest.push_back(x.largest);
                    if (x.frame < 1000 || run.runawayFrame) continue;
                    lo = std::min(lo, x.displaced);
                    hi = std::max(hi, x.displaced);
                }
                if (run.runawayFrame) {
                    away += away.empty() ? "seed " : ", seed ";
                    away += std::to_string(seed) + " at frame " + std::to_string(run.runawayFrame);
                }
            }
            std::sort(largest.begin(), largest.end());
            const auto height = [](int64_t h) { return h >= kRunaway ? std::string("2^30 or more") : Thousands(h); };
            char shares[32] = "-";
            if (lo <= hi) std::snprintf(shares, sizeof shares, "%.2f to %.2f", lo, hi);
            std::printf("| %s | %dx%d | %lld | %s | %s | %s | %s |\n", rule->name, size.first, size.second,
                        static_cast<long long>(frames), height(largest.back()).c_str(),
                        height(largest[largest.size() / 2]).c_str(), shares, away.empty() ? "no" : away.c_str());
        }
    }
    return 0;
}
