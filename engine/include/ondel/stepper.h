// The frame step on several threads at once: the frame StepFrame makes, bit
// for bit, from horizontal bands of the interior stepped side by side.
#pragma once

#include <memory>

#include "ondel/frame.h"
#include "ondel/state.h"
#include "ondel/step.h"

namespace ondel {

// The processors this process may run on (its affinity, not the machine's
// count): FrameStepper(0) steps on as many threads.
unsigned ProcessorCount();

// Owns a pool of worker threads, started once and asleep between steps; the
// calling thread steps a band too. One stepper serves one thread at a time.
class FrameStepper {
public:
    // Steps with `threads` threads, 0 for one per processor this process may
    // run on, and the fastest kernel in each band. A frame of fewer interior
    // rows than threads takes fewer bands.
    explicit FrameStepper(unsigned threads = 0);
    // With `kernel`, one of StepKernels(), in each band; throws
    // std::invalid_argument for any other.
    FrameStepper(unsigned threads, const StepKernel& kernel);
    ~FrameStepper();  // ends the threads and waits for them

    FrameStepper(const FrameStepper&) = delete;
    FrameStepper& operator=(const FrameStepper&) = delete;

    // The threads that step, the caller's included.
    unsigned Threads() const;

    // Advances the simulation one step exactly as StepFrame does. Requires a
    // completed set-up. Allocates nothing, except in the first step at a
    // size larger than any before.
    void Step(RippleState& s);

    // The step over outside frames, exactly as StepFrame(s, source, frame)
    // makes it, with the same requirements and checks (step.h).
    void Step(RippleState& s, const ConstFrameView& source, const FrameView& frame);

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace ondel
