// The run's memory plan: its arithmetic, checked by hand and against the
// bytes a pixel in doc/ondel-render.md, and the room read from files laid
// out as /proc and the cgroup file system lay them out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "render/memory_plan.h"
#include "render/pipeline.h"
#include "ondel/stepper.h"

namespace ondel {
namespace {

namespace fs = std::filesystem;

constexpr int64_t MiB = int64_t{1} << 20;

TEST(PlanRunMemory, AddsWhatEachPhaseHolds) {
    // 100 x 50: 5000 pixels, frames of 20000 bytes, and room for 5 slots.
    const InputMemory input{.Reading = 1000, .Held = 400, .Source = 20000};
    const WriterMemory writer{.EncodeThreads = 2, .EncodedFrame = 8, .PerEncodeThread = 300, .Own = 7000, .Threads = 3};
    const MemoryPlan plan = PlanRunMemory(100, 50, input, writer, 4);
    EXPECT_EQ(plan.Reading, 1000);
    EXPECT_EQ(plan.Starting, 400 + 20000 + 7000);  // the picture, the source made from it, the writer
    // The source 4 + Heights 8 bytes a pixel; 5 slots of a frame and an
    // encoded frame each; the writer and its threads.
    EXPECT_EQ(plan.Heights, 8 * 5000);
    EXPECT_EQ(plan.Queue, 5 * (20000 + 8));
    EXPECT_EQ(plan.Writer, 7000 + 2 * 300);
    EXPECT_EQ(plan.Running, 12 * 5000 + 5 * (20000 + 8) + 7000 + 2 * 300);
    EXPECT_EQ(plan.Need(), plan.Running);
    EXPECT_EQ(plan.Threads, 2 + 3 + 3);  // main and step, 3 step helpers, the writer's

    // A writer encoding on the writing thread has one encoded frame; a
    // picture far larger than the run makes reading the peak.
    const MemoryPlan raw = PlanRunMemory(100, 50, {.Reading = 50 * MiB, .Held = 40 * MiB, .Source = 20000},
                                         {.EncodedFrame = 20000}, 1);
    EXPECT_EQ(raw.Running, 12 * 5000 + QueueSlots(0, 20000, false) * 20000 + 20000);
    EXPECT_EQ(raw.Need(), 50 * MiB);
}

TEST(PlanRunMemory, GivesTheDocumentedBytesAPixel) {
    // At 8192 x 8192 a frame is 256 MiB: the queue keeps 2 slots. Pictures
    // of the run's own size, let go once the run's source is made.
    const int64_t side = 8192, pixels = side * side;
    const PictureHeader picture{PictureFormat::Png, static_cast<int32_t>(side), static_cast<int32_t>(side), 1 << 20,
                                16 * side};
    const auto perPixel = [&](const OutputFormat& output, std::string_view value) {
        return PlanRunMemory(side, side, PictureInput(picture, side, side), output.Memory(value, side, side), 0).Need() /
               pixels;
    };
    const int64_t processors = ProcessorCount();
    EXPECT_EQ(perPixel(kHashOutput, ""), 20);  // the source 4, the heights 8, 2 slots of 4
    EXPECT_EQ(perPixel(kRawOutput, "-"), 24);  // and a frame of BGRA
    EXPECT_EQ(perPixel(kPngOutput, "out"), 26 + 3 * processors);  // 2 encoded frames of 3, rows of 3 a thread
    EXPECT_EQ(perPixel(kVideoOutput, "a.mp4"), 20 + 3 + 40 + 34 * processors);  // 2 frames of yuv420p, libx264
    EXPECT_EQ(perPixel(kVideoOutput, "a.webm"), 20 + 3 + 127);
    EXPECT_EQ(perPixel(kVideoOutput, "a.gif"), 20 + 2 + 7);  // a byte a pixel an encoded frame
}

TEST(PictureInput, HoldsTheFileItsDecodingAndItsPixels) {
    const InputMemory m = PictureInput({PictureFormat::Jpeg, 100, 10, 500, 300}, 30, 20);
    EXPECT_EQ(m.Reading, 500 + 300 + 4000);
    EXPECT_EQ(m.Held, 4000);
    EXPECT_EQ(m.Source, 4 * 30 * 20);
    EXPECT_EQ(m.Running, 0);
    EXPECT_EQ(m.PerFrame, 0);
}

// Files as /proc and /sys/fs/cgroup hold them, in a folder of the test's own.
class MemoryRoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "memory-room-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        sources_ = {(dir_ / "status").string(), (dir_ / "meminfo").string(), (dir_ / "cgroup").string(),
                    (dir_ / "sys").string(), -1, 8 * MiB};
        Write("meminfo", "MemTotal:       24000000 kB\nMemAvailable:   20971520 kB\n");  // 20 GiB
        Write("status", "Name:\tondel-render\nVmPeak:\t  300000 kB\nVmSize:\t  262144 kB\n");  // 256 MiB
    }
    void TearDown() override { fs::remove_all(dir_); }

    void Write(const std::string& path, const std::string& text) {
        fs::create_directories((dir_ / path).parent_path());
        std::ofstream(dir_ / path) << text;
    }

    fs::path dir_;
    MemorySources sources_;
};

TEST_F(MemoryRoomTest, TakesTheLeastOfTheLimits) {
    const MemoryPlan plan{.Threads = 3};
    // No cgroup limit and no address-space limit: the memory available.
    Write("cgroup", "0::/user.slice/run.scope\n");
    Write("sys/user.slice/run.scope/memory.max", "max\n");
    MemoryRoom room = ReadMemoryRoom(plan, sources_);
    EXPECT_EQ(room.Bytes, 20 * 1024 * MiB);
    EXPECT_EQ(room.Limit, "the memory available (MemAvailable)");

    // cgroup v2: the group above is the tighter, less what it uses.
    Write("sys/user.slice/memory.max", std::to_string(3 * 1024 * MiB) + "\n");
    Write("sys/user.slice/memory.current", std::to_string(1024 * MiB) + "\n");
    Write("sys/user.slice/run.scope/memory.max", std::to_string(4 * 1024 * MiB) + "\n");
    Write("sys/user.slice/run.scope/memory.current", std::to_string(512 * MiB) + "\n");
    room = ReadMemoryRoom(plan, sources_);
    EXPECT_EQ(room.Bytes, 2 * 1024 * MiB);
    EXPECT_EQ(room.Limit, "the cgroup's memory limit (memory.max)");

    // The address-space limit: less the address space in use and, for each
    // thread but the main one, a stack and a malloc arena.
    sources_.AddressSpaceLimit = 1024 * MiB;
    room = ReadMemoryRoom(plan, sources_);
    EXPECT_EQ(room.Bytes, 1024 * MiB - 256 * MiB - 2 * (8 + 64) * MiB);
    EXPECT_EQ(room.Limit, "the address-space limit (ulimit -v)");
    sources_.AddressSpaceLimit = 100 * MiB;  // already past it
    EXPECT_EQ(ReadMemoryRoom(plan, sources_).Bytes, 0);
}

TEST_F(MemoryRoomTest, ReadsCgroupVersion1) {
    Write("cgroup", "12:pids:/x\n4:cpu,memory:/docker/abc\n0::/\n");
    Write("sys/memory/docker/abc/memory.limit_in_bytes", std::to_string(600 * MiB) + "\n");
    Write("sys/memory/docker/abc/memory.usage_in_bytes", std::to_string(100 * MiB) + "\n");
    Write("sys/memory/memory.limit_in_bytes", "9223372036854771712\n");  // the root's: no limit
    const MemoryRoom room = ReadMemoryRoom({.Threads = 1}, sources_);
    EXPECT_EQ(room.Bytes, 500 * MiB);
    EXPECT_EQ(room.Limit, "the cgroup's memory limit (memory.limit_in_bytes)");
}

TEST_F(MemoryRoomTest, RefusesANeedLargerThanTheRoomInOneLine) {
    Write("cgroup", "0::/a\n");
    Write("sys/a/memory.max", std::to_string(512 * MiB) + "\n");
    Write("sys/a/memory.current", "0\n");
    EXPECT_NO_THROW(CheckRunMemory("a run", {.Running = 512 * MiB, .Threads = 1}, sources_));
    try {
        CheckRunMemory("a run of 9000x9000 with --hash", {.Running = 3 * 1024 * MiB / 2, .Threads = 1}, sources_);
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "a run of 9000x9000 with --hash needs about 1.5 GiB of memory, more than the 512 MiB that "
                     "the cgroup's memory limit (memory.max) leaves");
    }
}

}  // namespace
}  // namespace ondel
