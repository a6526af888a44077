// ondel-render: the ripple animation without a window. Parses the command
// line, runs over the picture or video (render/run.h) and tells how it went.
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
#include "render/options.h"
#include "render/run.h"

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

// The run, its progress on the way and its closing line.
int RunAndTell(const Options& o) {
    Progress progress(0);
    auto start = Clock::now();
    const auto started = [&](int64_t total) {
        progress.SetTotal(total);
        start = Clock::now();  // the frames' own time, from their first
    };
    const RunResult result =
        Render(o, {Say, [&] { return SeedOf(o); }, started, [&](int64_t frame) { progress.Update(frame); }});
    progress.Wipe();
    SayDone(result.Stats, start, result.Rule);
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
