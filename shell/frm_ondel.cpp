/*
 * Joins the window's events to the ripple engine. Load captures the window's image as the ripple
 * source, one timer drops bursts, and the other steps a frame, draws it and shows the step's
 * duration in the caption.
 */
#include "shell/frm_ondel.h"

#include <charconv>

#include "animation/load.h"

namespace ondel {

void FrmOndel::Form_Load() {
    const int32_t W = RoundToLong(ws_.ClientWidth());
    const int32_t H = RoundToLong(ws_.ClientHeight());
    LoadRipples(state_, random_, W, H, [&](RippleState& s) {
        // The capture: the window's persistent image, straight into SrcPixels.
        HDC dc = ws_.hDC();
        std::unique_ptr<PersistentImage> image = ws_.Image();
        ws_.GetDIBits(dc, image->Handle(), 0, static_cast<uint32_t>(H), s.SrcPixels.data(), &s.BmpHeader,
                      DIB_RGB_COLORS);
    });
}

void FrmOndel::Form_DblClick() { ws_.Unload(); }

void FrmOndel::Timer1_Timer() { DropBurst(state_, random_); }

void FrmOndel::Timer2_Timer() {
    const uint32_t t0 = ws_.GetTickCount();
    StepFrame(state_);
    HDC dc = ws_.hDC();
    const auto W = static_cast<uint32_t>(state_.ImgWidth);
    const auto H = static_cast<uint32_t>(state_.ImgHeight);
    // Draws the whole output frame at the client origin, sending all H lines in one band.
    ws_.SetDIBitsToDevice(dc, 0, 0, W, H, 0, 0, 0, H, state_.OutPixels.data(), &state_.BmpHeader,
                          DIB_RGB_COLORS);
    const uint32_t t1 = ws_.GetTickCount();
    // The tick count wraps; the difference modulo 2^32 is still the true one.
    const auto elapsed = static_cast<int32_t>(t1 - t0);

    char caption[12];  // "-2147483648" and its terminator
    *std::to_chars(caption, caption + sizeof caption - 1, elapsed).ptr = '\0';
    ws_.SetCaption(caption);
}

}  // namespace ondel
