// What the damage generators share (picture_damage.cpp, video_damage_main.cpp):
// their command line, the files they take as sources, where a case goes, and
// the case a crash leaves behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "damage.h"

namespace ondel::damage {

// --seconds S (10), --seed N (from the system), --keep DIR (where faults
// and crash cases go), --corpus DIR (cases for libFuzzer to start from),
// then files and folders of sources.
struct GeneratorOptions {
    double Seconds = 10;
    uint64_t Seed = 0;
    std::filesystem::path Keep, Corpus;
    std::vector<std::string> Paths;
};

// The options of `name`'s command line; std::nullopt, after a line on
// standard error, for an option it does not know.
std::optional<GeneratorOptions> ParseGeneratorOptions(const char* name, int argc, char** argv);

// Each file named and each file in each folder named, a folder's in the
// order of their names.
void ForEachFile(const std::vector<std::string>& paths, const std::function<void(const std::filesystem::path&)>& visit);

// The bytes of a file.
Bytes ReadFile(const std::filesystem::path& path);
void SaveFile(const std::filesystem::path& path, const Bytes& file);

// From now on a crash (a signal, or AddressSanitizer's report) first saves
// the case being tried at `path`.
void SaveCrashCasesAt(const std::filesystem::path& path);

// The case being tried, for a crash to save; nullptr for none. It must
// live until the next call.
void Trying(const Bytes* file);

}  // namespace ondel::damage
