#include "render/memory_plan.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ondel/stepper.h"
#include "render/pipeline.h"

namespace ondel {

InputMemory PictureInput(const PictureHeader& header, int64_t W, int64_t H) {
    const int64_t pixels = 4 * int64_t{header.Width} * header.Height;
    return {.Reading = header.FileBytes + header.DecodingBytes + pixels, .Held = pixels, .Source = 4 * W * H};
}

InputMemory VideoInput(const VideoInfo& info, int64_t W, int64_t H) {
    InputMemory m;
    m.Running = int64_t{info.DecoderFrames} * info.DecodedFrameBytes +
                (info.Rotation != 0 || info.Mirrored ? 4 * W * H : 0);
    m.PerFrame = 4 * W * H;
    m.Threads = 1 + static_cast<int>(ProcessorCount());
    return m;
}

int64_t MemoryPlan::Need() const { return std::max({Reading, Starting, Running}); }

MemoryPlan PlanRunMemory(int64_t W, int64_t H, const InputMemory& input, const WriterMemory& writer,
                         unsigned stepThreads) {
    const int64_t frame = 4 * W * H;  // a stepped frame
    const bool decoding = input.PerFrame > 0;
    const int64_t slots = QueueSlots(writer.EncodeThreads, frame + input.PerFrame, decoding);

    MemoryPlan plan;
    // Each slot keeps its frames and the encoded frame of the last time it
    // was encoded; a writer that encodes on the writing thread has one.
    plan.Queue = slots * (frame + input.PerFrame) + (writer.EncodeThreads > 0 ? slots : 1) * writer.EncodedFrame;
    plan.Heights = RippleStateBytes(W, H, PixelBuffers::None);
    plan.Writer = writer.Own + writer.EncodeThreads * writer.PerEncodeThread;
    plan.Reading = input.Reading + input.Running;
    plan.Starting = input.Held + input.Source + input.Running + writer.Own;
    plan.Running = input.Running + input.Source + plan.Heights + plan.Queue + plan.Writer;
    const unsigned steppers = stepThreads != 0 ? stepThreads : ProcessorCount();
    // The main thread, the step's, its helpers, the writer's and the input's.
    plan.Threads = 2 + static_cast<int>(steppers - 1) + writer.Threads + input.Threads;
    return plan;
}

namespace {

constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
// glibc reserves 64 MiB of address space for each thread's malloc arena.
constexpr int64_t kArenaBytes = int64_t{64} << 20;

std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

// The number in a file that holds one (memory.max, ...); kNone for "max",
// a missing file or anything else.
int64_t ReadNumber(const std::string& path) {
    const std::string text = ReadText(path);
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && v >= 0 ? static_cast<int64_t>(v) : kNone;
}

// The value of a "Name:   123 kB" line of /proc files, in bytes; kNone if missing.
int64_t ReadKiloBytesField(const std::string& path, std::string_view name) {
    std::istringstream lines(ReadText(path));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return 1024 * static_cast<int64_t>(std::strtoll(line.c_str() + name.size() + 1, nullptr, 10));
    }
    return kNone;
}

// The least of limit less usage over a cgroup folder and those above it, up
// to `root`. Limits of 2^62 and more are the v1 way of saying none.
int64_t CgroupRoom(const std::string& root, std::string path, const char* limitFile, const char* usageFile) {
    int64_t room = kNone;
    for (;;) {
        const std::string folder = root + path;
        const int64_t limit = ReadNumber(folder + "/" + limitFile);
        if (limit != kNone && limit < (int64_t{1} << 62)) {
            const int64_t usage = ReadNumber(folder + "/" + usageFile);
            room = std::min(room, std::max<int64_t>(limit - (usage == kNone ? 0 : usage), 0));
        }
        if (path.empty() || path == "/") break;
        path.erase(path.find_last_of('/'));
    }
    return room;
}

}  // namespace

MemoryRoom ReadMemoryRoom(const MemoryPlan& plan, const MemorySources& sources) {
    MemoryRoom room;
    const auto consider = [&](int64_t bytes, std::string limit) {
        if (bytes < room.Bytes) room = {bytes, std::move(limit)};
    };

    rlimit limit{};
    int64_t addressSpace = sources.AddressSpaceLimit;
    if (addressSpace < 0 && getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        addressSpace = static_cast<int64_t>(limit.rlim_cur);
    if (addressSpace >= 0) {
        int64_t stack = sources.StackBytes;
        if (stack < 0) {
            stack = getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<int64_t>(limit.rlim_cur)
                        : int64_t{8} << 20;  // glibc's default then
        }
        const int64_t used = ReadKiloBytesField(sources.Status, "VmSize");
        const int64_t threads = (plan.Threads - 1) * (stack + kArenaBytes);  // the main thread's are in use
        consider(std::max<int64_t>(addressSpace - (used == kNone ? 0 : used) - threads, 0),
                 "the address-space limit (ulimit -v)");
    }

    // Each line of /proc/self/cgroup: "0::/path" in v2, "4:memory:/path" in v1.
    std::istringstream lines(ReadText(sources.Cgroups));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            consider(CgroupRoom(sources.CgroupRoot, path, "memory.max", "memory.current"),
                     "the cgroup's memory limit (memory.max)");
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            consider(CgroupRoom(sources.CgroupRoot + "/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes"),
                     "the cgroup's memory limit (memory.limit_in_bytes)");
        }
    }

    consider(ReadKiloBytesField(sources.MemInfo, "MemAvailable"), "the memory available (MemAvailable)");
    return room;
}

std::string FormatBytes(int64_t bytes) {
    char text[32];
    const auto v = static_cast<double>(bytes);
    if (bytes >= int64_t{1} << 30) {
        std::snprintf(text, sizeof text, "%.1f GiB", v / (1 << 30));
    } else if (bytes >= int64_t{1} << 20) {
        std::snprintf(text, sizeof text, "%.0f MiB", v / (1 << 20));
    } else {
        std::snprintf(text, sizeof text, "%.0f KiB", v / (1 << 10));
    }
    return text;
}

void CheckRunMemory(std::string_view run, const MemoryPlan& plan, const MemorySources& sources) {
    const MemoryRoom room = ReadMemoryRoom(plan, sources);
    if (plan.Need() <= room.Bytes) return;
    throw std::runtime_error(std::string(run) + " needs about " + FormatBytes(plan.Need()) + " of memory, more than the " +
                             FormatBytes(room.Bytes) + " that " + room.Limit + " leaves");
}

void CheckRunMemory(int64_t W, int64_t H, const InputMemory& input, const OutputFormat& output,
                    std::string_view value, unsigned stepThreads, const MemorySources& sources) {
    CheckRunMemory("a run of " + std::to_string(W) + "x" + std::to_string(H) + " with " + std::string(output.Option),
                   PlanRunMemory(W, H, input, output.Memory(value, W, H), stepThreads), sources);
}

}  // namespace ondel
