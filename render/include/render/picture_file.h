// Picture files for a run: read with a size limit, then decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "picture/picture.h"

namespace ondel {

// The largest picture file read, 256 MiB. Larger files, and devices or pipes
// that go on past it, are refused before they fill the memory.
inline constexpr int64_t kMaxPictureFileBytes = int64_t{256} << 20;

// Reads a whole picture file, or only its first bytes when they are the
// signature of no supported format: decoding refuses those. Throws
// std::runtime_error with one line naming the file when it cannot be read,
// is empty, or is larger than the limit.
std::vector<unsigned char> ReadPictureFile(const std::string& path);

// Reads and decodes a picture file. `beforeDecoding`, if given, sees the
// size from the file's header first and may throw to refuse it. Throws
// std::runtime_error with one line naming the file and the problem.
Picture LoadPictureFile(const std::string& path,
                        const std::function<void(const PictureHeader&)>& beforeDecoding = {});

}  // namespace ondel
