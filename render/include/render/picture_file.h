// Picture files for a run: read whole, checked for completeness, decoded.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "animation/background.h"

namespace ondel {

// Reads and decodes a picture file of any format SDL2_image reads. Throws
// std::runtime_error with one line naming the file and the problem: it
// cannot be read, is empty, is cut short, or is no picture.
Picture LoadPictureFile(const std::string& path);

// "JPEG" or "PNG" when the file is one and stops before its end marker
// (JPEG's EOI, PNG's IEND chunk), else empty. The JPEG decoder shows a file
// cut in its image data with the missing part filled in and reports nothing,
// so this check is what catches it. Other formats pass unchecked: their
// decoders reject short files.
std::string_view CutShortFormat(std::span<const unsigned char> file);

}  // namespace ondel
