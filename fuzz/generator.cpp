/*
 * Support shared by the damage generators: option parsing, a sorted walk over source files,
 * whole-file reading and writing, and a crash hook. The hook keeps its state in g_crash.
 * SaveCrashCasesAt stores the path and installs handlers, Trying points at the case about to be
 * decoded, and SaveCrashCase writes that case out as the process dies. SaveCrashCasesAt must be
 * called first, and each case given to Trying must stay alive until the next call.
 */
#include "generator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
// This is defined only where __has_feature reports AddressSanitizer; other builds register no
// death callback.
#define ONDEL_HAS_ASAN 1
#endif
#endif

namespace ondel::damage {
namespace {

namespace fs = std::filesystem;

// It is a global so that handlers, which take no arguments, can reach it. path is set before any
// handler is installed, and file is borrowed rather than copied.
struct CrashCase {
    std::string path;
    const Bytes* file = nullptr;
} g_crash;

// Only what a signal handler may call: open, write, close.
void SaveCrashCase() {
    // There is nothing to save before SaveCrashCasesAt or after Trying(nullptr).
    if (g_crash.path.empty() || g_crash.file == nullptr) return;
    const int fd = open(g_crash.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    const unsigned char* p = g_crash.file->data();
    // write may take less than it is given, so it resumes where it stopped. An error or a zero
    // ends the loop instead of spinning.
    for (size_t left = g_crash.file->size(); left > 0;) {
        const ssize_t n = write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
}

// Restoring the default action and raising again makes the process still die of the original
// signal once the case is saved.
void OnCrash(int signal) {
    SaveCrashCase();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

std::optional<GeneratorOptions> ParseGeneratorOptions(const char* name, int argc, char** argv) {
    GeneratorOptions o;
    o.Seed = std::random_device{}();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A trailing "--seed" has no value, so it falls through to the "-" branch and is reported
        // as unknown. atof and strtoull give 0 for text that is not a number.
        const bool valued = i + 1 < argc;
        if (arg == "--seconds" && valued) {
            o.Seconds = std::atof(argv[++i]);
        } else if (arg == "--seed" && valued) {
            o.Seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--keep" && valued) {
            o.Keep = argv[++i];
        } else if (arg == "--corpus" && valued) {
            o.Corpus = argv[++i];
        } else if (arg.starts_with("-")) {
            std::fprintf(stderr, "%s: unknown option %s\n", name, argv[i]);
            return std::nullopt;
        } else {
            o.Paths.emplace_back(arg);
        }
    }
    // The folders are created up front so that later saves into them succeed.
    if (!o.Keep.empty()) fs::create_directories(o.Keep);
    if (!o.Corpus.empty()) fs::create_directories(o.Corpus);
    return o;
}

void ForEachFile(const std::vector<std::string>& paths, const std::function<void(const fs::path&)>& visit) {
    for (const std::string& p : paths) {
        if (fs::is_directory(p)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(p)) files.push_back(e.path());
            // directory_iterator's order is unspecified, so sorting makes a seed's draws repeat
            // across runs. Only one level is listed, and subfolders are passed to visit as well.
            std::sort(files.begin(), files.end());
            for (const fs::path& f : files) visit(f);
        } else {
            visit(p);
        }
    }
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as empty. The extra parentheses stop the line from
    // parsing as a function declaration.
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

void SaveFile(const fs::path& path, const Bytes& file) {
    // The temporary stream closes at the end of the statement, and a failed write goes unreported.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

void SaveCrashCasesAt(const fs::path& path) {
    g_crash.path = path.string();
    // AddressSanitizer normally ends the process without one of these signals, hence the death
    // callback.
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal, OnCrash);
#ifdef ONDEL_HAS_ASAN
    __sanitizer_set_death_callback(SaveCrashCase);
#endif
}

void Trying(const Bytes* file) { g_crash.file = file; }

}  // namespace ondel::damage
