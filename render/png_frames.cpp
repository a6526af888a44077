#include "render/png_frames.h"

#include <SDL_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "render/io.h"

namespace ondel {

std::string FrameFileName(int64_t frame) {
    char name[40];
    std::snprintf(name, sizeof name, "frame-%06lld.png", static_cast<long long>(frame));
    return name;
}

PngFrameWriter::PngFrameWriter(std::string folder, int32_t width, int32_t height)
    : folder_(std::move(folder)),
      // XRGB8888: the engine's pixel value, blue lowest, top byte unused.
      surface_(SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_XRGB8888),
               SDL_FreeSurface) {
    if (!surface_) throw std::runtime_error(std::string("cannot make a frame surface: ") + SDL_GetError());
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) throw std::runtime_error("cannot create output folder " + Quoted(folder_) + ": " + ec.message());
    if (!std::filesystem::is_directory(folder_, ec))
        throw std::runtime_error("output folder " + Quoted(folder_) + " is not a folder");
    const mode_t mask = umask(0);
    umask(mask);
    fileMode_ = 0666u & ~static_cast<unsigned>(mask);
}

void PngFrameWriter::Write(int64_t frame, const RippleState& s) {
    const int32_t W = s.ImgWidth, H = s.ImgHeight;
    SDL_Surface* surface = surface_.get();
    for (int32_t t = 0; t < H; ++t) {  // t counts from the top; buffer rows from the bottom
        std::memcpy(static_cast<unsigned char*>(surface->pixels) + static_cast<ptrdiff_t>(t) * surface->pitch,
                    s.OutPixels.data() + static_cast<ptrdiff_t>(H - 1 - t) * W,
                    sizeof(int32_t) * static_cast<size_t>(W));
    }

    const std::string name = FrameFileName(frame);
    const std::string target = (std::filesystem::path(folder_) / name).string();
    // mkstemp: a fresh name that no one else's file or link can occupy.
    PendingFile temp((std::filesystem::path(folder_) / ("." + name + ".XXXXXX")).string());
    const int fd = temp.Fd();
    if (fd < 0) throw std::runtime_error("cannot write in output folder " + Quoted(folder_) + ": " + std::strerror(errno));

    std::string error;
    StderrCapture capture;  // libpng prints its own complaints on standard error
    std::FILE* file = fchmod(fd, fileMode_) == 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        error = std::strerror(errno);
        close(fd);
    } else {
        SDL_RWops* rw = SDL_RWFromFP(file, SDL_TRUE);  // closes the file with it
        if (rw == nullptr) {
            error = SDL_GetError();
            std::fclose(file);
        } else {
            if (IMG_SavePNG_RW(surface, rw, 0) != 0) error = IMG_GetError();
            errno = 0;
            // Closing flushes the last bytes; a failure there counts too.
            if (SDL_RWclose(rw) != 0 && error.empty())
                error = errno != 0 ? std::strerror(errno) : SDL_GetError();
        }
    }
    const std::string said = capture.Finish();
    if (error.empty() && !temp.MoveTo(target)) error = std::strerror(errno);
    // On failure the pending file goes with `temp`.
    if (!error.empty())
        throw std::runtime_error("cannot write " + Quoted(target) + ": " + error + (said.empty() ? "" : " (" + said + ")"));
}

}  // namespace ondel
