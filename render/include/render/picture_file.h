// Picture and video files for a run: a picture read whole with a size
// limit, then decoded; a video left to the video reader. The two are told
// apart by their first bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "picture/picture.h"
#include "video/input.h"

namespace ondel {

// The largest picture file read, 256 MiB. Larger files, and devices or pipes
// that go on past it, are refused before they fill the memory.
inline constexpr int64_t kMaxPictureFileBytes = int64_t{256} << 20;

// An input file, opened and told by its first bytes.
class InputFile {
public:
    InputFile() = default;
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    ~InputFile();

    // A picture's whole file, an animated GIF's too; else a video's first
    // bytes, or the first bytes of a file that is neither.
    std::vector<unsigned char> Bytes;
    // What plays as a video: MP4, Matroska or AVI, whose reading goes on
    // from Fd(), or a GIF of more than one image, whole in Bytes.
    std::optional<VideoContainer> Video;
    // The file's device and inode when it is a regular file, to keep the
    // run's output off it whatever name the output gives it.
    std::optional<std::pair<dev_t, ino_t>> Identity;

    // The open file past Bytes, for a video read from it; the caller takes
    // it over (-1 once taken, or for a file read whole).
    int TakeFd();

private:
    friend InputFile OpenInput(const std::string& path);
    int fd_ = -1;
};

// Opens `path` and reads its first bytes: a picture's signature (JPEG, PNG,
// BMP, GIF) has the whole file read, a video's (MP4, Matroska, WebM, AVI)
// leaves the rest to the video reader, and a file that starts like neither
// is refused after those bytes, so an endless device such as /dev/zero
// ends at once. Throws std::runtime_error with one line naming the file
// when it cannot be read, is empty, is neither, or is a picture file larger
// than the limit.
InputFile OpenInput(const std::string& path);

// Reads a whole picture file, or only a video's first bytes, which decoding
// refuses. Throws as OpenInput does.
std::vector<unsigned char> ReadPictureFile(const std::string& path);

// The images of a GIF file, counted up to `atMost` by walking its blocks
// without decoding; a damaged file counts what comes before the damage.
int CountGifImages(std::span<const unsigned char> gif, int atMost);

// Reads and decodes a picture file. `beforeDecoding`, if given, sees the
// size from the file's header first and may throw to refuse it. Throws
// std::runtime_error with one line naming the file and the problem.
Picture LoadPictureFile(const std::string& path,
                        const std::function<void(const PictureHeader&)>& beforeDecoding = {});

// The same for a picture file already read whole.
Picture DecodePictureFile(const std::string& path, std::span<const unsigned char> file,
                          const std::function<void(const PictureHeader&)>& beforeDecoding = {});

}  // namespace ondel
