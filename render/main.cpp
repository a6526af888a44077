// ondel-render: the ripple animation without a window. Parses the command
// line, runs over the picture or video (render/run.h) and tells how it went.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "render/io.h"
#include "render/options.h"
#include "render/run.h"

namespace ondel {
namespace {

using Clock = std::chrono::steady_clock;

// One line `frame N of M, F fps, T left, P%` on standard error, redrawn in
// place while the run goes, when that is a terminal; every other line
// clears it first, and the run's end clears it after drawing it at 100%.
class Progress {
public:
    Progress() : tty_(isatty(STDERR_FILENO) == 1) {}

    // `total` 0: not known; the line then counts the frames alone.
    void Start(int64_t total) {
        total_ = total;
        start_ = Clock::now();
        next_ = start_;
    }

    void Update(int64_t frame) {
        frame_ = frame;
        const auto now = Clock::now();
        if (!tty_ || now < next_) return;
        next_ = now + std::chrono::milliseconds(100);
        Draw(now);
    }

    // The run done: its last frame drawn as the whole, then the line cleared.
    void Done() {
        if (tty_ && frame_ > 0 && !done_) {
            total_ = frame_;
            Draw(Clock::now());
        }
        done_ = true;
        Wipe();
    }

    // Why the run stopped, with the frame it stopped at when the line was shown.
    std::string Stopped(const std::string& reason) {
        if (!tty_ || frame_ == 0) return reason;
        Wipe();
        std::string at = "stopped at frame " + std::to_string(frame_);
        if (total_ > 0) at += " of " + std::to_string(total_);
        return at + ": " + reason;
    }

    void Wipe() {
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    void Draw(Clock::time_point now) {
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double fps = seconds > 0 ? static_cast<double>(frame_) / seconds : 0;
        char line[160];
        if (total_ >= frame_ && total_ > 0) {
            const int64_t left = fps > 0 ? std::llround(static_cast<double>(total_ - frame_) / fps) : 0;
            char time[40];
            if (left >= 3600)
                std::snprintf(time, sizeof time, "%lld h %02lld min", static_cast<long long>(left / 3600),
                              static_cast<long long>(left / 60 % 60));
            else if (left >= 60)
                std::snprintf(time, sizeof time, "%lld min %02lld s", static_cast<long long>(left / 60),
                              static_cast<long long>(left % 60));
            else
                std::snprintf(time, sizeof time, "%lld s", static_cast<long long>(left));
            std::snprintf(line, sizeof line, "frame %lld of %lld, %.1f fps, %s left, %d%%",
                          static_cast<long long>(frame_), static_cast<long long>(total_), fps, time,
                          static_cast<int>(100 * frame_ / total_));
        } else {
            std::snprintf(line, sizeof line, "frame %lld, %.1f fps", static_cast<long long>(frame_), fps);
        }
        std::fprintf(stderr, "\r\033[K%s", line);
        std::fflush(stderr);
        shown_ = true;
    }

    const bool tty_;
    bool shown_ = false;
    bool done_ = false;
    int64_t total_ = 0, frame_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_ = start_;
};

Progress progress;

void Say(const std::string& line) {
    progress.Wipe();
    std::fprintf(stderr, "ondel-render: %s\n", line.c_str());
}

uint64_t SeedOf(const Options& o) {
    if (o.Seed) return *o.Seed;
    SystemRandom clock;
    const uint64_t seed = clock.SeedRandom();
    Say("seed " + std::to_string(seed) + " (repeat the run with --seed " + std::to_string(seed) + ")");
    return seed;
}

// The closing line: the frames, how fast, the water's scale and light, and
// the drops when not the window's.
void SayDone(const RunStats& stats, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double stepMs = std::chrono::duration<double, std::milli>(stats.StepTime).count() /
                          static_cast<double>(std::max<int64_t>(stats.Frames, 1));
    char line[200];
    std::snprintf(line, sizeof line,
                  "%lld frames in %.2f s: %.1f frames/s, mean frame step %.3f ms, water scale %d, light %s",
                  static_cast<long long>(stats.Frames), seconds, static_cast<double>(stats.Frames) / seconds, stepMs,
                  static_cast<int>(stats.Water.Scale), stats.Water.Light ? "on" : "off");
    // The window's own drops go without saying; the steady ones do not.
    Say(std::string(line) + (stats.Water.Rule == DropRule::Steady ? ", steady drops" : ""));
}

// The run, its progress on the way and its closing line.
int RunAndTell(const Options& o) {
    auto start = Clock::now();
    const auto started = [&](int64_t total) {
        progress.Start(total);
        start = Clock::now();  // the frames' own time, from their first
    };
    // What is told after the frames comes after the line's last drawing.
    const auto tell = [](const std::string& line) {
        progress.Done();
        Say(line);
    };
    const RunResult result =
        Render(o, {tell, [&] { return SeedOf(o); }, started, [&](int64_t frame) { progress.Update(frame); }});
    progress.Done();
    SayDone(result.Stats, start);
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
        return RunAndTell(options);
    } catch (const UsageError& e) {
        Say(std::string(e.what()) + " (see ondel-render --help)");
        return 2;
    } catch (const BrokenPipe&) {
        progress.Wipe();
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
        return 128 + SIGPIPE;
    } catch (const std::bad_alloc&) {
        Say(progress.Stopped("not enough memory for this run"));
    } catch (const std::exception& e) {
        Say(progress.Stopped(e.what()));
    }
    return 1;
}
