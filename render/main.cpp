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
#include "render/video_run.h"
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
    // `total` 0: not known; the bar then counts the frames alone.
    explicit Progress(int64_t total) : total_(total), tty_(isatty(STDERR_FILENO) == 1) {}

    void SetTotal(int64_t total) { total_ = total; }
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
        if (total_ < frame) {
            std::fprintf(stderr, "\r\033[Kframe %lld", static_cast<long long>(frame));
            std::fflush(stderr);
            shown_ = true;
            return;
        }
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

uint64_t SeedOf(const Options& o) {
    if (o.Seed) return *o.Seed;
    SystemRandom clock;
    const uint64_t seed = clock.SeedRandom();
    Say("seed " + std::to_string(seed) + " (repeat the run with --seed " + std::to_string(seed) + ")");
    return seed;
}

// The closing line: the frames, how fast, and the drops when not the window's.
void SayDone(const RunStats& stats, Clock::time_point start, DropRule rule) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double stepMs = std::chrono::duration<double, std::milli>(stats.StepTime).count() /
                          static_cast<double>(std::max<int64_t>(stats.Frames, 1));
    char line[160];
    std::snprintf(line, sizeof line, "%lld frames in %.2f s: %.1f frames/s, mean frame step %.3f ms",
                  static_cast<long long>(stats.Frames), seconds,
                  static_cast<double>(stats.Frames) / seconds, stepMs);
    // The window's own drops go without saying; the steady ones do not.
    Say(std::string(line) + (rule == DropRule::Steady ? ", steady drops" : ""));
}

// A video in: every frame of it under water, at its own time.
int RenderVideoInput(const Options& o, InputFile input) {
    Progress progress(0);
    const auto start = Clock::now();
    const VideoRunResult result =
        RunVideoFile(o, std::move(input),
                     {Say, [&] { return SeedOf(o); }, [&](int64_t total) { progress.SetTotal(total); },
                      [&](int64_t frame) { progress.Update(frame); }});
    progress.Wipe();
    SayDone(result.Stats, start, result.Rule);
    return 0;
}

int Render(const Options& o) {
    InputFile input;
    if (!o.PicturePath.empty()) input = OpenInput(o.PicturePath);
    if (input.Video) return RenderVideoInput(o, std::move(input));
    CheckForPicture(o);

    // Before the picture is decoded, from its header: without --size the run
    // takes the picture's size, which must suit the engine, and the memory
    // the run will hold must fit the room the process has.
    const auto beforeDecoding = [&](const PictureHeader& header) {
        if (!o.Width) CheckRunSize("picture " + Quoted(o.PicturePath), header.Width, header.Height);
        CheckRunMemory(o.Width.value_or(header.Width), o.Height.value_or(header.Height), PictureInput(header),
                       *o.Output, o.OutputValue, o.Threads);
    };
    Picture picture;
    if (o.PicturePath.empty()) {
        const auto builtIn = kFrmOndel.Picture->Bytes();
        beforeDecoding(ReadPictureHeader(builtIn));
        picture = DecodePicture(builtIn);
    } else {
        picture = DecodePictureFile(o.PicturePath, input.Bytes, beforeDecoding);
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
    settings.Seed = SeedOf(o);

    Progress progress(o.Frames);
    const auto start = Clock::now();
    const RunStats stats = RenderFrames(settings, *writer, [&](int64_t frame) { progress.Update(frame); });
    progress.Wipe();
    SayDone(stats, start, settings.Drops);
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
    } catch (const UsageError& e) {
        Say(std::string(e.what()) + " (see ondel-render --help)");
        return 2;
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
