// Runs the benchmarks as benchmark_main would, then sums up the frame-step
// kernels in a table: the median time per frame (or the single run's time
// without repetitions), the ratio to the memory floor measured in the same
// run, and the speed-up over the scalar reference.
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
                std::string dims = size;
                for (char& c : dims) {
                    if (c == '/') c = 'x';
                }
                std::printf("| %s | %s | %.3f | %s | %s |\n", name.c_str() + 10, dims.c_str(), seconds * 1e3,
                            Ratio(floor, size, seconds, false).c_str(), Ratio(scalar, size, seconds, true).c_str());
            }
        }
        std::fflush(stdout);
    }

private:
    using Table = std::map<std::string, std::map<std::string, double>>;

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
