// Frames as PNG files in a folder: frame-000001.png, frame-000002.png, ...
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ondel/ripple.h"

namespace ondel {

// "frame-000001.png" for frame 1; more digits once the frame needs them.
std::string FrameFileName(int64_t frame);

class PngFrameWriter {
public:
    // Creates the folder, with any missing parents. Throws std::runtime_error
    // when it cannot be created or is no folder.
    PngFrameWriter(std::string folder, int32_t width, int32_t height);

    // Writes the frame in s.OutPixels, top row first, as folder/FrameFileName(frame).
    // The file is written under a temporary name in the same folder and
    // renamed when complete, so a failure never leaves a partial file under
    // the final name. Throws std::runtime_error naming the problem.
    void Write(int64_t frame, const RippleState& s);

private:
    std::string folder_;
    std::unique_ptr<SDL_Surface, void (*)(SDL_Surface*)> surface_;
    unsigned fileMode_;  // 0666 less the umask, as for any new file
};

}  // namespace ondel
