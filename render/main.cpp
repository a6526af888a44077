// ondel-render: the ripple animation without a window. Parses the command
// line, loads the picture, runs the animation and writes out the frames.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "render/io.h"
#include "render/memory_plan.h"
#include "render/options.h"
#include "render/picture_file.h"
#include "render/pipeline.h"
#include "render/run.h"
#include "animation/background.h"
#include "animation/window_description.h"

namespace ondel {
namespace {

using Clock = std::chrono::steady_clock;

void Say(const std::string& line) { std::fprintf(stderr, "ondel-render: %s\n", line.c_str()); }

// A progress bar on standard error, drawn only when that is a terminal and
// the run has already lasted a second; wiped again when the run ends.
class Progress {
public:
    explicit Progress(int64_t total) : total_(total), tty_(isatty(STDERR_FILENO) == 1) {}
    ~Progress() { Wipe(); }

    void Wipe() {
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

    void Update(int64_t frame) {
        if (!tty_) return;
        const auto now = Clock::now();
        if (now < next_) return;
        next_ = now + std::chrono::milliseconds(100);
        if (now - start_ < std::chrono::seconds(1)) return;
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(kWidth * frame / total_);
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%  frame %lld of %lld", filled,
                     "##############################", kWidth - filled, "",
                     static_cast<int>(100 * frame / total_), static_cast<long long>(frame),
                     static_cast<long long>(total_));
        std::fflush(stderr);
        shown_ = true;
    }

private:
    int64_t total_;
    bool tty_;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_ = start_;
};

int Render(const Options& o) {
    // Before the picture is decoded, from its header: without --size the run
    // takes the picture's size, which must suit the engine, and the memory
    // the run will hold must fit the room the process has.
    const auto beforeDecoding = [&](const PictureHeader& header) {
        if (!o.Width) {
            if (const std::string problem = SizeProblem(header.Width, header.Height); !problem.empty()) {
                throw std::runtime_error("picture " + Quoted(o.PicturePath) + " is " + std::to_string(header.Width) +
                                         "x" + std::to_string(header.Height) + ", too large for a run: " + problem +
                                         "; choose a smaller --size");
            }
        }
        CheckRunMemory(o.Width.value_or(header.Width), o.Height.value_or(header.Height), PictureInput(header),
                       *o.Output, o.OutputValue, o.Threads);
    };
    Picture picture;
    if (o.PicturePath.empty()) {
        const auto builtIn = kFrmOndel.Picture->Bytes();
        beforeDecoding(ReadPictureHeader(builtIn));
        picture = DecodePicture(builtIn);
    } else {
        picture = LoadPictureFile(o.PicturePath, beforeDecoding);
    }
    const int32_t W = o.Width.value_or(picture.Width), H = o.Height.value_or(picture.Height);

    RunSettings settings;
    settings.Width = W;
    settings.Height = H;
    settings.Background = ComposeBackground(picture, W, H, kFrmOndel.BackColor);
    picture = {};  // the run needs only its background from here on
    settings.Frames = o.Frames;
    settings.Threads = o.Threads;
    settings.Drops = o.Drops.value_or(AutoDropRule(W, H));

    const std::unique_ptr<FrameWriter> writer = o.Output->Make({o.OutputValue, {W, H, settings.Background}});

    if (o.Seed) {
        settings.Seed = *o.Seed;
    } else {
        SystemRandom clock;
        settings.Seed = clock.SeedRandom();
        Say("seed " + std::to_string(settings.Seed) + " (repeat the run with --seed " +
            std::to_string(settings.Seed) + ")");
    }

    Progress progress(o.Frames);
    const auto start = Clock::now();
    const RunStats stats = RenderFrames(settings, *writer, [&](int64_t frame) { progress.Update(frame); });
    progress.Wipe();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double stepMs = std::chrono::duration<double, std::milli>(stats.StepTime).count() /
                          static_cast<double>(stats.Frames);
    char line[160];
    std::snprintf(line, sizeof line, "%lld frames in %.2f s: %.1f frames/s, mean frame step %.3f ms",
                  static_cast<long long>(stats.Frames), seconds,
                  static_cast<double>(stats.Frames) / seconds, stepMs);
    // The window's own drops go without saying; the steady ones do not.
    Say(std::string(line) + (settings.Drops == DropRule::Steady ? ", steady drops" : ""));
    return 0;
}

}  // namespace
}  // namespace ondel

int main(int argc, char** argv) {
    using namespace ondel;
    const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
    Options options;
    try {
        options = ParseArguments(args);
    } catch (const UsageError& e) {
        Say(std::string(e.what()) + " (see ondel-render --help)");
        return 2;
    }
    // A closed pipe shows up as EPIPE from write, so the run can stop cleanly
    // and then end the way the signal would have ended it.
    std::signal(SIGPIPE, SIG_IGN);
    RemovePendingFileOnSignals();
    try {
        if (options.Help || options.Version) {
            const std::string text = options.Help ? HelpText() : "ondel-render " ONDEL_VERSION "\n";
            WriteAll(STDOUT_FILENO, {reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                     "standard output");
            return 0;
        }
        return Render(options);
    } catch (const BrokenPipe&) {
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
        return 128 + SIGPIPE;
    } catch (const std::bad_alloc&) {
        Say("not enough memory for this run");
    } catch (const std::exception& e) {
        Say(e.what());
    }
    return 1;
}
