// How the video writer and the audio writer fail: one line, the reason
// alone, for the caller to name the file. Private to video/.
#pragma once

#include <string>

#include "ffmpeg.h"

namespace ondel {

// Throws VideoWriteError with `reason` and, when FFmpeg logged something
// else, what it said in brackets.
[[noreturn]] void FailWriting(const std::string& reason);

// FailWriting for an FFmpeg error code below 0.
inline void CheckWriting(int result) {
    if (result < 0) FailWriting(FfmpegErrorText(result));
}

}  // namespace ondel
