// --video FILE: the frames as one video or animated picture, written by the
// video library (video/writer.h) into a file made under a temporary name in
// its folder and renamed when whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "render/io.h"
#include "render/options.h"
#include "render/output.h"
#include "video/writer.h"

namespace ondel {
namespace {

// Writes the run's frames through a VideoWriter into a pending file in the target's folder. The
// constructor makes that file and the writer, Encode and Write hand frames to the writer, and only
// Finish closes the descriptor and moves the file to the target's name through MoveTo.
class VideoOutput final : public FrameWriter {
public:
    VideoOutput(const OutputTarget& target, VideoFileKind kind)
        : file_(target.Value),
          encodeThreads_(VideoWriterMemoryOf(kind, target.Source.Width, target.Source.Height).EncodeThreads) {
        std::error_code ec;
        // With an error_code, a path that cannot be examined, such as one that does not exist yet,
        // counts as no directory, so a new file name passes.
        if (std::filesystem::is_directory(file_, ec)) throw Failed("Is a directory");
        const std::filesystem::path path(file_);
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        // The pending name is the target's with a dot in front and ".XXXXXX" after it, in the same
        // folder: "out/clip.mp4" gives "out/.clip.mp4.XXXXXX".
        std::string name = ".";
        name.append(path.filename().string()).append(".XXXXXX");
        temp_.emplace((folder / name).string());
        fd_ = temp_->Fd();
        if (fd_ < 0) throw Failed(std::strerror(errno));
        // umask can only be read by setting it, so it is set to 0 and put back at once; the
        // pending file then gets 0666 less the mask, as a file made by the target's name would.
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd_, 0666u & ~mask) != 0) throw Failed(std::strerror(errno));

        VideoWriterSettings settings;
        settings.Width = target.Source.Width;
        settings.Height = target.Source.Height;
        settings.TimeBaseNum = target.TimeBaseNum;
        settings.TimeBaseDen = target.TimeBaseDen;
        settings.RateNum = target.RateNum;
        settings.RateDen = target.RateDen;
        settings.Colors = target.Source.Pixels;
        settings.Audio = target.Audio;
        settings.Encoding = target.Encoding;
        settings.Tell = target.Tell;
        // Made inside Guarded, so a VideoWriteError from the writer becomes an error that names
        // the file.
        Guarded([&] { writer_.emplace(fd_, kind, settings); });
    }

    ~VideoOutput() override {
        // The writer goes first, while fd_ is still open under it.
        writer_.reset();
        if (fd_ >= 0) close(fd_);  // and the pending file goes with temp_
    }

    // The colour conversion runs beside the encoder, which has threads of
    // its own; a GIF's palettes on every processor.
    int EncodeThreads() const override { return encodeThreads_; }

    void Encode(const Frame& frame, std::vector<unsigned char>& out) override {
        Guarded([&] { writer_->Encode(frame.Pixels, out); });
    }

    void Write(int64_t frame, int64_t micros, std::span<const unsigned char> encoded) override {
        Guarded([&] { writer_->Write(frame, micros, encoded); });
    }

    void Finish() override {
        Guarded([&] { writer_->Finish(); });
        // fd_ becomes -1 before anything can throw, so the destructor never closes it a second
        // time.
        const int closed = close(std::exchange(fd_, -1));
        if (closed != 0 || !temp_->MoveTo(file_)) throw Failed(std::strerror(errno));
    }

private:
    std::runtime_error Failed(const std::string& reason) const {
        return std::runtime_error("cannot write " + Quoted(file_) + ": " + reason);
    }

    // Turns a VideoWriteError thrown by `body` into "cannot write FILE: reason"; any other
    // exception passes through unchanged.
    template <typename Body>
    void Guarded(Body body) {
        try {
            body();
        } catch (const VideoWriteError& e) {
            throw Failed(e.what());
        }
    }

    std::string file_;
    const int encodeThreads_;
    std::optional<PendingFile> temp_;
    int fd_ = -1;  // temp_'s, until closed
    std::optional<VideoWriter> writer_;
};

}  // namespace

// The --video format: its option and argument, its help line, a check of the value when options
// are read, the writer's factory, and the writer's memory for a W x H run.
extern const OutputFormat kVideoOutput = {
    "--video", "FILE",
    ".mp4, .mkv, .webm or .gif by its name; a video's sound kept",
    [](std::string_view value) {
        if (value.empty()) throw UsageError("--video needs a file name");
        // The factory and the memory lambda below dereference VideoFileKindOf without a check,
        // which holds only because this check refused any name without a kind.
        if (!VideoFileKindOf(value)) throw UsageError("--video makes .mp4, .webm, .mkv or .gif files, not " + Quoted(value));
    },
    [](const OutputTarget& target) -> std::unique_ptr<FrameWriter> {
        return std::make_unique<VideoOutput>(target, *VideoFileKindOf(target.Value));
    },
    [](std::string_view value, int64_t W, int64_t H) {
        const VideoWriterMemory m = VideoWriterMemoryOf(*VideoFileKindOf(value), W, H);
        return WriterMemory{.EncodeThreads = m.EncodeThreads, .EncodedFrame = m.EncodedFrame,
                            .PerEncodeThread = m.PerEncodeThread, .Own = m.Own, .Threads = m.Threads};
    },
};

}  // namespace ondel
