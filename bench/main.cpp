// Runs the benchmarks as benchmark_main would, then sums up the frame-step
// kernels in a table: the median time per frame (or the single run's time
// without repetitions), the ratio to the memory floor measured in the same
// run, and the speed-up over the scalar reference. A second table does the
// same for the frame step on several threads: against one thread, against
// StepFrame, and against the memory floor on one core and on all; a third
// compares the two at the window's size and pace; a fourth sets the step
// over a video's frames beside the step alone and the step with copies.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class KernelTable : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single) continue;
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string& name = run.run_name.function_name;
            if (seconds_.find(name) == seconds_.end()) order_.push_back(name);
            auto& bySize = seconds_[name];
            if (bySize.find(run.run_name.args) == bySize.end()) sizes_[name].push_back(run.run_name.args);
            bySize[run.run_name.args] = seconds;
            if (const auto it = run.counters.find("x_step"); it != run.counters.end()) {
                ratios_[name][run.run_name.args] = it->second.value;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto floor = seconds_.find("BM_MemoryFloor");
        const auto scalar = seconds_.find("BM_Kernel/scalar");
        bool header = false;
        for (const std::string& name : order_) {
            if (name.rfind("BM_Kernel/", 0) != 0) continue;
            for (const std::string& size : sizes_[name]) {
                const double seconds = seconds_[name][size];
                if (!header) {
                    std::printf("\n| kernel | size | ms per frame | x memory floor | x faster than scalar |\n");
                    std::printf("|---|---|---|---|---|\n");
                    header = true;
                }
                std::printf("| %s | %s | %.3f | %s | %s |\n", name.c_str() + 10, Dimensions(size).c_str(),
                            seconds * 1e3, Ratio(floor, size, seconds, false).c_str(),
                            Ratio(scalar, size, seconds, true).c_str());
            }
        }
        StepperTable();
        WindowTable();
        FramesTable();
        std::fflush(stdout);
    }

private:
    using Table = std::map<std::string, std::map<std::string, double>>;

    // "538/402" as "538x402".
    static std::string Dimensions(std::string size) {
        for (char& c : size) {
            if (c == '/') c = 'x';
        }
        return size;
    }

    // BM_WindowStep/<threads>, 0 for StepFrame.
    void WindowTable() {
        const auto window = seconds_.find("BM_WindowStep");
        if (window == seconds_.end()) return;
        const auto stepFrame = window->second.find("0");
        std::printf("\n| window step, 538x402 every 50 ms | ms per frame | x StepFrame |\n|---|---|---|\n");
        for (const std::string& threads : sizes_["BM_WindowStep"]) {
            const double seconds = window->second[threads];
            char ratio[32] = "-";
            if (stepFrame != window->second.end()) std::snprintf(ratio, sizeof ratio, "%.2f", seconds / stepFrame->second);
            std::printf("| %s | %.3f | %s |\n", threads == "0" ? "StepFrame" : (threads + " threads").c_str(),
                        seconds * 1e3, ratio);
        }
    }

    // BM_StepOverFrames and BM_StepWithCopies/<threads>/<W>/<H>, 0 threads
    // for StepFrame, against the same step over the engine's own buffers.
    void FramesTable() {
        const auto over = seconds_.find("BM_StepOverFrames"), copies = seconds_.find("BM_StepWithCopies");
        if (over == seconds_.end()) return;
        const auto stepFrame = seconds_.find("BM_StepFrame"), stepper = seconds_.find("BM_Stepper");
        std::printf("\n| video frames | size | over frames ms | x the step alone | with copies ms | x the step alone |"
                    " x the step, taking turns |\n");
        std::printf("|---|---|---|---|---|---|---|\n");
        for (const std::string& args : sizes_["BM_StepOverFrames"]) {
            const size_t slash = args.find('/');
            const std::string threads = args.substr(0, slash), size = args.substr(slash + 1);
            // The step alone: StepFrame, or the stepper at as many threads.
            const auto alone = threads == "0" ? stepFrame : stepper;
            const std::string aloneKey = threads == "0" ? size : args;
            const double seconds = over->second[args];
            double copied = 0;
            if (copies != seconds_.end()) {
                if (const auto it = copies->second.find(args); it != copies->second.end()) copied = it->second;
            }
            char turns[32] = "-";
            if (const auto it = ratios_["BM_OverFramesAgainstStep"].find(args); it != ratios_["BM_OverFramesAgainstStep"].end()) {
                std::snprintf(turns, sizeof turns, "%.3f", it->second);
            }
            std::printf("| %s | %s | %.3f | %s | %s | %s | %s |\n", threads == "0" ? "StepFrame" : (threads + " threads").c_str(),
                        Dimensions(size).c_str(), seconds * 1e3, Ratio(alone, aloneKey, seconds, false).c_str(),
                        copied > 0 ? std::to_string(copied * 1e3).substr(0, 6).c_str() : "-",
                        copied > 0 ? Ratio(alone, aloneKey, copied, false).c_str() : "-", turns);
        }
    }

    // BM_Stepper/<threads>/<W>/<H>, keyed by "<threads>/<W>/<H>".
    void StepperTable() {
        const auto stepper = seconds_.find("BM_Stepper");
        if (stepper == seconds_.end()) return;
        const auto floor = seconds_.find("BM_MemoryFloor"), allCores = seconds_.find("BM_MemoryFloorAllCores");
        const auto stepFrame = seconds_.find("BM_StepFrame");
        std::printf("\n| threads | size | ms per frame | x 1 thread | x StepFrame | x memory floor | x all-core floor |\n");
        std::printf("|---|---|---|---|---|---|---|\n");
        for (const std::string& args : sizes_["BM_Stepper"]) {
            const size_t slash = args.find('/');
            const std::string threads = args.substr(0, slash), size = args.substr(slash + 1);
            const double seconds = stepper->second[args];
            std::string oneThread = "-";
            if (const auto it = stepper->second.find("1/" + size); it != stepper->second.end()) {
                char text[32];
                std::snprintf(text, sizeof text, "%.2f", seconds / it->second);
                oneThread = text;
            }
            std::printf("| %s | %s | %.3f | %s | %s | %s | %s |\n", threads.c_str(), Dimensions(size).c_str(),
                        seconds * 1e3, oneThread.c_str(), Ratio(stepFrame, size, seconds, false).c_str(),
                        Ratio(floor, size, seconds, false).c_str(), Ratio(allCores, size, seconds, false).c_str());
        }
    }

    // seconds against the entry of `of` for the same size: seconds / it, or
    // it / seconds when `inverse`; "-" when that was not run.
    std::string Ratio(Table::const_iterator of, const std::string& size, double seconds, bool inverse) const {
        if (of == seconds_.end()) return "-";
        const auto it = of->second.find(size);
        if (it == of->second.end()) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", inverse ? it->second / seconds : seconds / it->second);
        return text;
    }

    Table seconds_;
    Table ratios_;  // BM_OverFramesAgainstStep's x_step, by its arguments
    std::vector<std::string> order_;                      // benchmarks as they ran
    std::map<std::string, std::vector<std::string>> sizes_;  // and their sizes
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KernelTable table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}
