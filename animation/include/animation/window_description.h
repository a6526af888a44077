// The constant description of the main window and its two timers, from which
// the window is created at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "animation/assets.h"

namespace ondel {

enum class ScaleUnit { Pixel };
enum class BorderStyle { FixedDialog };  // thin frame, no resizing, caption and close button
enum class StartPosition { CenterScreen };

struct TimerDescription {
    int32_t Interval;  // milliseconds
    bool Enabled;
};

struct WindowDescription {
    std::string_view InitialCaption;
    int32_t ClientWidth;   // pixels
    int32_t ClientHeight;  // pixels
    ScaleUnit Scale;
    uint32_t BackColor;    // a pixel: blue in the lowest byte, then green, then red
    BorderStyle Border;
    bool MaxButton;
    bool MinButton;
    bool ShowInTaskbar;
    StartPosition Start;
    const Asset* Picture;
    const Asset* Icon;
    std::array<TimerDescription, 2> Timers;  // Timer1: drop tick, Timer2: frame tick
};

inline constexpr WindowDescription kFrmOndel{
    .InitialCaption = "Ondel",
    .ClientWidth = 538,   // 8070 twips at 15 twips a pixel
    .ClientHeight = 402,  // 6030 twips
    .Scale = ScaleUnit::Pixel,
    .BackColor = 0x00C0FFC0,  // red 192, green 255, blue 192
    .Border = BorderStyle::FixedDialog,
    .MaxButton = false,
    .MinButton = false,
    .ShowInTaskbar = false,
    .Start = StartPosition::CenterScreen,
    .Picture = &kBackgroundJpeg,
    .Icon = &kIconIco,
    .Timers = {{{45, true}, {50, true}}},
};

}  // namespace ondel
