#include "render/run.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "animation/load.h"
#include "animation/schedule.h"
#include "animation/window_description.h"

namespace ondel {

RunStats RunAnimation(const RunSettings& settings, const FrameSink& sink) {
    RippleState s;
    SystemRandom rng;
    LoadRipples(
        s, rng, settings.Width, settings.Height, [&](RippleState& st) { LoadSourceImage(st, settings.Background); },
        settings.Seed);

    std::optional<FrameStepper> stepper;
    if (!settings.Step) stepper.emplace(settings.Threads);

    TickSchedule ticks(kFrmOndel, 0);
    using Clock = std::chrono::steady_clock;
    RunStats stats;
    while (stats.Frames < settings.Frames) {
        // The clock jumps to the next tick; ticks due together come one by one.
        if (ticks.PopDue(*ticks.NextDue()) == Tick::Drop) {
            DropBurst(s, rng);
            continue;
        }
        const auto t0 = Clock::now();
        if (stepper) {
            stepper->Step(s);
        } else {
            settings.Step(s);
        }
        stats.StepTime += Clock::now() - t0;
        ++stats.Frames;
        sink(stats.Frames, s);
    }
    return stats;
}

uint64_t HashPixels(std::span<const int32_t> pixels) {
    uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a 64-bit offset basis
    for (int32_t p : pixels) {
        const auto v = static_cast<uint32_t>(p);
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (v >> shift) & 0xFFu;
            hash *= 0x100000001b3u;  // FNV 64-bit prime
        }
    }
    return hash;
}

std::string HashLine(int64_t frame, std::span<const int32_t> pixels) {
    char line[48];
    std::snprintf(line, sizeof line, "%lld %016llx\n", static_cast<long long>(frame),
                  static_cast<unsigned long long>(HashPixels(pixels)));
    return line;
}

void FrameToBgra(const RippleState& s, std::span<unsigned char> out) {
    const size_t W = static_cast<size_t>(s.ImgWidth);
    const size_t H = static_cast<size_t>(s.ImgHeight);
    if (out.size() != 4 * W * H) throw std::invalid_argument("FrameToBgra: buffer size");
    unsigned char* dst = out.data();
    for (size_t t = 0; t < H; ++t) {  // t counts from the top; buffer rows from the bottom
        const int32_t* row = s.OutPixels.data() + (H - 1 - t) * W;
        for (size_t c = 0; c < W; ++c) {
            const auto v = static_cast<uint32_t>(row[c]);
            *dst++ = static_cast<unsigned char>(v);
            *dst++ = static_cast<unsigned char>(v >> 8);
            *dst++ = static_cast<unsigned char>(v >> 16);
            *dst++ = 0xFF;
        }
    }
}

}  // namespace ondel
