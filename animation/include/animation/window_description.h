// The constant description of the main window and its two timers, from which
// the window is created at start-up. The window system reads every field;
// ondel-render reads the timers, the background colour and the picture.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "animation/assets.h"

namespace ondel {

// The unit in which the window reports its client size to the program.
enum class ScaleMode {
    Pixel,
    Twip,  // 1/1440 inch: 15 to a pixel at 96 pixels per inch
};

enum class FrameStyle {
    FixedDialog,  // a thin frame that cannot be resized; caption and close button, no icon
    Borderless,  // no frame and no title bar
};

// Where the window is placed when first shown.
enum class Placement {
    CenterScreen,
    TopLeft,  // the client area's corner at the screen's top-left corner
};

struct TimerDescription {
    int32_t Interval;  // milliseconds
    bool Enabled;      // runs from the window's creation
};

struct WindowDescription {
    std::string_view InitialCaption;
    int32_t ClientWidth;   // pixels
    int32_t ClientHeight;  // pixels
    ScaleMode ScaleUnit;
    uint32_t BackColor;    // a pixel: blue in the lowest byte, then green, then red
    FrameStyle BorderStyle;
    bool MaxButton;
    bool MinButton;
    bool ShowInTaskbar;
    Placement StartPosition;
    const Asset* Picture;
    const Asset* Icon;
    std::array<TimerDescription, 2> Timers;  // Timer1: drop tick, Timer2: frame tick
};

// The main window's timers, apart from the rest of its description so that
// what needs only its pace (StreamPace) needs none of its assets.
inline constexpr std::array<TimerDescription, 2> kFrmOndelTimers{{{45, true}, {50, true}}};

inline constexpr WindowDescription kFrmOndel{
    .InitialCaption = "Ondel",
    .ClientWidth = 538,   // 8070 twips at 15 twips a pixel
    .ClientHeight = 402,  // 6030 twips
    .ScaleUnit = ScaleMode::Pixel,
    .BackColor = 0x00C0FFC0,  // red 192, green 255, blue 192
    .BorderStyle = FrameStyle::FixedDialog,
    .MaxButton = false,
    .MinButton = false,
    .ShowInTaskbar = false,
    .StartPosition = Placement::CenterScreen,
    .Picture = &kBackgroundJpeg,
    .Icon = &kIconIco,
    .Timers = kFrmOndelTimers,
};

}  // namespace ondel
