// The frame step in horizontal bands of the interior, as many as threads.
//
// Why bands give the same frame (see also step_kernels.h): a cell's new
// height reads only the current page and its own older height; its slopes
// read the next page at its four edge neighbours, the left and lower ones
// new, the right and upper ones old. Within a band the kernels keep that
// order. Across the boundary between two bands only two rows are shared:
//  - the lower band's top row, whose new heights the upper band's bottom row
//    needs for its slopes, and
//  - the upper band's bottom row, whose old heights the lower band's top row
//    needs for its slopes.
// So before a band writes anything it hands out what its neighbours need of
// its edge rows: the new heights of its top row, worked out from the current
// page without being written, and a copy of the old heights of its bottom
// row. It steps its bottom row and its top row on their own with those
// copies, and sweeps the rows between them with the kernel. Each band then
// writes only its own rows of Heights and OutPixels, and reads another
// band's rows only on the current page, which no step writes: the only
// waits are for a neighbour's copies, made first thing in each band.
#include "ondel/stepper.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "step_kernels.h"

namespace ondel {
namespace {

// The interior rows [r0, r1) of one band.
struct Band {
    int32_t r0 = 0, r1 = 0;
};

// Splits the interior rows [1, H - 1) into bands.size() bands of about equal
// height, bands.size() <= H - 2. A band sweeps its rows with the kernel but
// for its edge rows next to another band, stepped on their own; where the
// heights allow, every band but the last sweeps a multiple of the kernel's
// `rows`, so that only the last has a part-filled vector band. Boundary k
// then lies 2k rows above a multiple of `rows`: below it are 2k - 1 edge rows
// and the rows swept.
void PlanBands(int32_t H, int32_t rows, std::vector<Band>& bands) {
    const auto count = static_cast<int64_t>(bands.size());
    const int64_t interior = H - 2;
    // Boundary i (the bottom row of band i) for even heights.
    const auto even = [&](int64_t i) { return static_cast<int32_t>(1 + (i * interior + count / 2) / count); };
    std::vector<Band>::iterator band = bands.begin();
    band->r0 = 1;
    bool aligned = true;
    for (int64_t i = 1; i < count && aligned; ++i) {
        const int64_t swept = even(i) - 2 * i;
        const int64_t boundary = 2 * i + rows * ((swept + rows / 2) / rows);
        aligned = swept >= 0 && boundary > band->r0 && boundary < H - 1;
        band->r1 = static_cast<int32_t>(boundary);
        (++band)->r0 = static_cast<int32_t>(boundary);
    }
    if (!aligned) {  // too thin to align
        band = bands.begin();
        for (int64_t i = 1; i < count; ++i) {
            band->r1 = even(i);
            (++band)->r0 = even(i);
        }
    }
    bands.back().r1 = H - 1;
}

}  // namespace

unsigned ProcessorCount() {
#if defined(__linux__)  // the processors this process may run on; elsewhere (WebAssembly) all there are
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// The threads and the step they share. The caller hands a step over by
// publishing it in `claims`, and every thread, the caller's first, claims
// bands from it until none is left: a worker that wakes late finds its band
// taken and goes back to sleep, so a busy processor delays the step by no
// more than the work itself. The caller waits only for the bands to be done.
struct FrameStepper::Pool {
    Pool(unsigned count, const kernels::KernelSweep& kernel)
        : sweep(kernel), threads(count), bands(count), ready(std::make_unique<Ready[]>(count)) {
        workers.reserve(count - 1);
        try {
            for (unsigned i = 1; i < count; ++i) workers.emplace_back([this] { Work(); });
        } catch (...) {
            Stop();
            throw;
        }
    }

    ~Pool() { Stop(); }

    void Stop() noexcept {
        stopping.store(true, std::memory_order_relaxed);
        generation.fetch_add(1, std::memory_order_release);
        generation.notify_all();
        for (std::thread& t : workers) t.join();
    }

    void Work() noexcept {
        for (uint32_t seen = 0;;) {
            generation.wait(seen, std::memory_order_acquire);
            seen = generation.load(std::memory_order_acquire);
            if (stopping.load(std::memory_order_relaxed)) return;
            StepBands();
        }
    }

    void Step(RippleState& s, const kernels::StepView& v) {
        if (v.scale > 1) {
            StepWater(s, v);
            return;
        }
        const unsigned n = v.W < 3 || v.H < 3 ? 1 : std::min<unsigned>(threads, static_cast<unsigned>(v.H - 2));
        if (n == 1) {
            if (v.W < 3 || v.H < 3) {
                kernels::CopyRows(v, 0, v.H);
            } else {
                sweep(v, 1, v.H - 1);
            }
            kernels::EndStep(s);
            return;
        }
        if (v.H != plannedH || n != bands.size()) {
            bands.resize(n);  // within the capacity reserved at the start
            PlanBands(v.H, sweep.rows, bands);
            plannedH = v.H;
        }
        edgePitch = static_cast<size_t>(v.W);
        if (edges.size() < 2 * n * edgePitch) edges.resize(2 * n * edgePitch);
        view = v;
        ++step;
        water = false;
        RunBands(n, n);
        kernels::EndStep(s);
    }

    // Hands the step over, `claimable` bands of it, steps bands too and
    // waits until `finishing` of them are done.
    void RunBands(unsigned claimable, unsigned finishing) {
        toFinish = finishing;
        done.store(0, std::memory_order_relaxed);
        claims.store(uint64_t{claimable} << 32, std::memory_order_release);  // hands the step over
        generation.fetch_add(1, std::memory_order_release);
        generation.notify_all();
        StepBands();
        for (unsigned d = done.load(std::memory_order_acquire); d != finishing;
             d = done.load(std::memory_order_acquire)) {
            done.wait(d, std::memory_order_acquire);
        }
    }

    // Water at scale 2 and up: bands of the field's interior rows step the
    // heights, each on its own, since they read only the current page; once
    // all are done, bands of the frame's rows make the pixels from the new
    // page. One hand-over serves both: the first bands claimed are the
    // heights', and a thread that claims a frame band waits for them.
    //
    // A kernel's sweep reads both pages of the rows next to its own and
    // rewrites its rows' current page as it found it (SweepBands), so that
    // heights bands lie a row apart: the thread that finishes the last band
    // steps the rows between them, and then the heights are done.
    void StepWater(RippleState& s, const kernels::StepView& v) {
        const kernels::StepView field = kernels::FieldOf(v);
        const int32_t interior = field.W < 3 || field.H < 3 ? 0 : field.H - 2;
        // Heights bands of a whole number of the kernel's rows, but the last,
        // which takes the rest.
        const int32_t vectors = (interior + sweep.rows - 1) / sweep.rows;
        heightRows = sweep.rows * ((vectors + static_cast<int32_t>(threads) - 1) / static_cast<int32_t>(threads));
        heightBands = static_cast<unsigned>((interior + heightRows) / (heightRows + 1));
        frameBands = std::min<unsigned>(threads, static_cast<unsigned>(v.H));
        roomSize = kernels::WaterRowsSize(v.W, v.fieldW);
        if (rooms.size() < frameBands * roomSize) rooms.resize(frameBands * roomSize);
        view = v;
        water = true;
        heightsDone.store(0, std::memory_order_relaxed);
        heightsReady.store(heightBands == 0, std::memory_order_relaxed);
        RunBands(heightBands + frameBands, frameBands);
        kernels::EndStep(s);
    }

    // Band k of a step of water: a heights band, or frame band k - heightBands.
    void StepWaterBand(unsigned k) {
        if (k < heightBands) {
            const kernels::StepView field = kernels::FieldOf(view);
            const auto start = [&](unsigned band) { return 1 + static_cast<int32_t>(band) * (heightRows + 1); };
            sweep.Heights(field, start(k), k + 1 == heightBands ? field.H - 1 : start(k) + heightRows);
            if (heightsDone.fetch_add(1, std::memory_order_acq_rel) + 1 == heightBands) {
                for (unsigned band = 1; band < heightBands; ++band) {
                    kernels::StepHeightsScalar(field, start(band) - 1, start(band));
                }
                heightsReady.store(true, std::memory_order_release);
                heightsReady.notify_all();
            }
            return;
        }
        while (!heightsReady.load(std::memory_order_acquire)) heightsReady.wait(false, std::memory_order_acquire);
        const unsigned band = k - heightBands;
        const auto part = [&](unsigned i) { return static_cast<int32_t>(int64_t{view.H} * i / frameBands); };
        sweep.water(view, part(band), part(band + 1), rooms.data() + band * roomSize);
    }

    // `claims` holds the band count of the step in its high half and the
    // next band to claim in its low half.
    bool ClaimAny(unsigned& k) {
        uint64_t c = claims.load(std::memory_order_relaxed);
        for (;;) {
            if (static_cast<uint32_t>(c) >= c >> 32) return false;
            if (claims.compare_exchange_weak(c, c + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                k = static_cast<uint32_t>(c);
                return true;
            }
        }
    }

    // Band k, if no thread has claimed it yet; the claimer of band k - 1 asks.
    bool Claim(unsigned k) {
        uint64_t c = uint64_t{bands.size()} << 32 | k;
        return claims.compare_exchange_strong(c, c + 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

    // Claims and steps bands until all are claimed. A band that needs the
    // band above it, not yet claimed, claims it, so that no band ever waits
    // for a thread that has not come.
    void StepBands() {
        for (unsigned k = 0; ClaimAny(k);) {
            if (water) {
                StepWaterClaimed(k);
            } else {
                StepChain(k);
            }
        }
    }

    // Steps band k, claimed, and the bands above it that it claims in turn.
    void StepChain(unsigned k) {
        HandOver(k);
        for (;;) {
            StepUpTo(k);
            const auto n = static_cast<unsigned>(bands.size());  // before the last band is done
            const bool chained = k + 1 < n && Claim(k + 1);
            if (chained) HandOver(k + 1);
            StepTop(k);
            if (done.fetch_add(1, std::memory_order_release) + 1 == n) done.notify_one();
            if (!chained) return;
            ++k;
        }
    }

    // Steps band k of a step of water, claimed.
    void StepWaterClaimed(unsigned k) {
        const bool frame = k >= heightBands;  // read before the last band is done
        const unsigned finishing = toFinish;
        StepWaterBand(k);
        if (frame && done.fetch_add(1, std::memory_order_release) + 1 == finishing) done.notify_one();
    }

    // The new heights of band k's top row, and the old ones of its bottom row.
    int32_t* TopNew(unsigned k) { return edges.data() + 2 * k * edgePitch; }
    int32_t* BottomOld(unsigned k) { return edges.data() + (2 * k + 1) * edgePitch; }

    bool Lower(unsigned k) const { return bands[k].r0 > 1; }
    bool Upper(unsigned k) const { return bands[k].r1 < view.H - 1; }

    // Before band k writes anything: the copies its neighbours need.
    void HandOver(unsigned k) {
        if (Lower(k)) kernels::SaveNextRow(view, bands[k].r0, BottomOld(k));
        if (Upper(k)) kernels::NewRowHeights(view, bands[k].r1 - 1, TopNew(k));
        ready[k].step.store(step, std::memory_order_release);
        ready[k].step.notify_all();
    }

    void WaitForCopies(unsigned k) {
        for (uint32_t at = ready[k].step.load(std::memory_order_acquire); at != step;
             at = ready[k].step.load(std::memory_order_acquire)) {
            ready[k].step.wait(at, std::memory_order_acquire);
        }
    }

    // Band k but for its top row when a band lies above: its bottom row on
    // its own with the new heights from the band below, then the kernel.
    void StepUpTo(unsigned k) {
        int32_t y0 = bands[k].r0, y1 = bands[k].r1 - (Upper(k) ? 1 : 0);
        if (Lower(k)) {
            WaitForCopies(k - 1);
            if (y0 == y1) return;  // the bottom row is the top row
            kernels::StepRow(view, y0++, TopNew(k - 1), nullptr);
        }
        if (y0 < y1) sweep(view, y0, y1);
    }

    // Band k's top row, with the old heights from the band above.
    void StepTop(unsigned k) {
        if (!Upper(k)) return;
        WaitForCopies(k + 1);
        const Band b = bands[k];
        kernels::StepRow(view, b.r1 - 1, Lower(k) && b.r1 - b.r0 == 1 ? TopNew(k - 1) : nullptr, BottomOld(k + 1));
    }

    const kernels::KernelSweep& sweep;
    const unsigned threads;  // the caller's included
    std::vector<std::thread> workers;

    // The step being made: set by the caller before it publishes the step
    // in `claims`, and read by a worker only once it has claimed a band.
    kernels::StepView view;
    std::vector<Band> bands;
    int32_t plannedH = 0;
    std::vector<int32_t> edges;  // TopNew and BottomOld of each band
    size_t edgePitch = 0;
    uint32_t step = 0;
    unsigned toFinish = 0;  // the bands the caller waits for
    // A step of water at scale 2 and up: its bands, and each frame band's room.
    bool water = false;
    unsigned heightBands = 0, frameBands = 0;
    int32_t heightRows = 0;
    std::vector<int32_t> rooms;
    size_t roomSize = 0;
    std::atomic<unsigned> heightsDone{0};  // heights bands done
    std::atomic<bool> heightsReady{false};  // and the rows between them

    std::atomic<uint32_t> generation{0};  // bumped to wake the workers
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> claims{0};
    std::atomic<unsigned> done{0};  // bands done
    // Band k's copies are made for step ready[k].step.
    struct alignas(64) Ready {
        std::atomic<uint32_t> step{0};
    };
    std::unique_ptr<Ready[]> ready;
};

FrameStepper::FrameStepper(unsigned threads) : FrameStepper(threads, StepKernels().back()) {}

FrameStepper::FrameStepper(unsigned threads, const StepKernel& kernel) {
    const kernels::KernelSweep* sweep = kernels::SweepOf(kernel.step);
    if (sweep == nullptr) throw std::invalid_argument("FrameStepper: not one of StepKernels()");
    pool_ = std::make_unique<Pool>(threads == 0 ? ProcessorCount() : threads, *sweep);
}

FrameStepper::~FrameStepper() = default;

unsigned FrameStepper::Threads() const { return pool_->threads; }

void FrameStepper::Step(RippleState& s) { pool_->Step(s, kernels::BeginStep(s)); }

void FrameStepper::Step(RippleState& s, const ConstFrameView& source, const FrameView& frame) {
    pool_->Step(s, kernels::BeginStep(s, source, frame));
}

}  // namespace ondel
