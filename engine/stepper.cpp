// The frame step in horizontal bands, one per thread.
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
// waits are for a neighbour's copies, made first thing in each step.
#include "ondel/stepper.h"

#include <sched.h>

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

// The processors this process may run on.
unsigned ProcessorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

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

struct FrameStepper::Pool {
    Pool(unsigned threads, const kernels::KernelSweep& kernel) : sweep(kernel), count(threads), bands(threads) {
        ready = std::make_unique<Ready[]>(threads);
        workers.reserve(threads - 1);
        try {
            for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this, i] { Work(i); });
        } catch (...) {
            Stop();
            throw;
        }
    }

    ~Pool() { Stop(); }

    void Stop() noexcept {
        stopping = true;
        generation.fetch_add(1, std::memory_order_release);
        generation.notify_all();
        for (std::thread& t : workers) t.join();
    }

    void Work(unsigned index) noexcept {
        uint32_t seen = 0;
        for (;;) {
            generation.wait(seen, std::memory_order_acquire);
            seen = generation.load(std::memory_order_acquire);
            if (stopping) return;
            if (index < bandCount) RunBand(index);
            if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) running.notify_one();
        }
    }

    void Step(RippleState& s) {
        const kernels::StepView v = kernels::BeginStep(s);
        const unsigned n = v.W < 3 || v.H < 3 ? 1 : std::min<unsigned>(count, static_cast<unsigned>(v.H - 2));
        if (n == 1) {
            if (v.W < 3 || v.H < 3) {
                kernels::CopyRows(v, 0, v.H);
            } else {
                sweep(v, 1, v.H - 1);
            }
            kernels::EndStep(s);
            return;
        }
        if (v.H != plannedH || n != bandCount) {
            bands.resize(n);  // never beyond the capacity reserved at the start
            PlanBands(v.H, sweep.rows, bands);
            plannedH = v.H;
        }
        pitch = static_cast<size_t>(v.W);
        if (edges.size() < 2 * n * pitch) edges.resize(2 * n * pitch);
        view = v;
        bandCount = n;
        ++step;

        running.store(count - 1, std::memory_order_relaxed);
        generation.fetch_add(1, std::memory_order_release);  // hands over the step
        generation.notify_all();
        RunBand(0);
        for (unsigned left = running.load(std::memory_order_acquire); left != 0;
             left = running.load(std::memory_order_acquire)) {
            running.wait(left, std::memory_order_acquire);
        }
        kernels::EndStep(s);
    }

    // The new heights of band k's top row, and the old ones of its bottom row.
    int32_t* TopNew(unsigned k) { return edges.data() + 2 * k * pitch; }
    int32_t* BottomOld(unsigned k) { return edges.data() + (2 * k + 1) * pitch; }

    void WaitForCopies(unsigned k) {
        for (uint32_t at = ready[k].step.load(std::memory_order_acquire); at != step;
             at = ready[k].step.load(std::memory_order_acquire)) {
            ready[k].step.wait(at, std::memory_order_acquire);
        }
    }

    void RunBand(unsigned k) {
        const kernels::StepView& v = view;
        const Band b = bands[k];
        const bool lower = b.r0 > 1, upper = b.r1 < v.H - 1;

        // Before writing: the copies the neighbours need.
        if (lower) kernels::SaveNextRow(v, b.r0, BottomOld(k));
        if (upper) kernels::NewRowHeights(v, b.r1 - 1, TopNew(k));
        ready[k].step.store(step, std::memory_order_release);
        ready[k].step.notify_all();

        int32_t y0 = b.r0, y1 = b.r1;
        const int32_t* below = nullptr;  // new heights of row y0 - 1, if not in Heights
        if (lower) {
            WaitForCopies(k - 1);
            below = TopNew(k - 1);
            if (!upper || y1 - y0 > 1) {  // else the bottom row is the top row too
                kernels::StepRow(v, y0++, below, nullptr);
                below = nullptr;
            }
        }
        if (upper) --y1;
        if (y0 < y1) sweep(v, y0, y1);
        if (upper) {
            WaitForCopies(k + 1);
            kernels::StepRow(v, y1, below, BottomOld(k + 1));
        }
    }

    const kernels::KernelSweep& sweep;
    const unsigned count;  // threads, the caller's included
    std::vector<std::thread> workers;

    // The step being made, set before the generation hands it over.
    kernels::StepView view;
    std::vector<Band> bands;
    unsigned bandCount = 0;
    int32_t plannedH = 0;
    std::vector<int32_t> edges;  // TopNew and BottomOld of each band
    size_t pitch = 0;
    uint32_t step = 0;
    bool stopping = false;

    std::atomic<uint32_t> generation{0};  // bumped for each step, and to stop
    std::atomic<unsigned> running{0};     // workers not yet done with the step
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

unsigned FrameStepper::Threads() const { return pool_->count; }

void FrameStepper::Step(RippleState& s) { pool_->Step(s); }

}  // namespace ondel
