// The main window: owns the ripple state and joins the engine to the window
// through its four event handlers.
#pragma once

#include "ondel/ripple.h"
#include "shell/window_system.h"

namespace ondel {

class FrmOndel final : public Form {
public:
    explicit FrmOndel(WindowSystem& ws) : ws_(ws) {}

    // Reads the client size, sets up the state, captures the window's image
    // into SrcPixels, seeds the random source and prepares the drops.
    void Form_Load() override;
    // Unloads the window.
    void Form_DblClick() override;
    // The drop tick: one burst of drops.
    void Timer1_Timer() override;
    // The frame tick: one frame step, drawn into the window, its duration in
    // milliseconds in the caption.
    void Timer2_Timer() override;

    const RippleState& State() const { return state_; }

private:
    WindowSystem& ws_;
    RippleState state_;
    SystemRandom random_;
};

}  // namespace ondel
