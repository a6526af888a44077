// The room a surface's memory need is checked against, read from files
// laid out as /proc and the cgroup file system lay them out, and the one
// line that refuses a need larger than it.
#include "animation/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ondel {
namespace {

namespace fs = std::filesystem;

constexpr int64_t MiB = int64_t{1} << 20;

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
    constexpr int threads = 3;
    // No cgroup limit and no address-space limit: the memory available.
    Write("cgroup", "0::/user.slice/run.scope\n");
    Write("sys/user.slice/run.scope/memory.max", "max\n");
    MemoryRoom room = ReadMemoryRoom(threads, sources_);
    EXPECT_EQ(room.Bytes, 20 * 1024 * MiB);
    EXPECT_EQ(room.Limit, "the memory available (MemAvailable)");

    // cgroup v2: the group above is the tighter, less what it uses.
    Write("sys/user.slice/memory.max", std::to_string(3 * 1024 * MiB) + "\n");
    Write("sys/user.slice/memory.current", std::to_string(1024 * MiB) + "\n");
    Write("sys/user.slice/run.scope/memory.max", std::to_string(4 * 1024 * MiB) + "\n");
    Write("sys/user.slice/run.scope/memory.current", std::to_string(512 * MiB) + "\n");
    room = ReadMemoryRoom(threads, sources_);
    EXPECT_EQ(room.Bytes, 2 * 1024 * MiB);
    EXPECT_EQ(room.Limit, "the cgroup's memory limit (memory.max)");

    // The address-space limit: less the address space in use and, for each
    // thread but the main one, a stack and a malloc arena.
    sources_.AddressSpaceLimit = 1024 * MiB;
    room = ReadMemoryRoom(threads, sources_);
    EXPECT_EQ(room.Bytes, 1024 * MiB - 256 * MiB - 2 * (8 + 64) * MiB);
    EXPECT_EQ(room.Limit, "the address-space limit (ulimit -v)");
    sources_.AddressSpaceLimit = 100 * MiB;  // already past it
    EXPECT_EQ(ReadMemoryRoom(threads, sources_).Bytes, 0);
}

TEST_F(MemoryRoomTest, ReadsCgroupVersion1) {
    Write("cgroup", "12:pids:/x\n4:cpu,memory:/docker/abc\n0::/\n");
    Write("sys/memory/docker/abc/memory.limit_in_bytes", std::to_string(600 * MiB) + "\n");
    Write("sys/memory/docker/abc/memory.usage_in_bytes", std::to_string(100 * MiB) + "\n");
    Write("sys/memory/memory.limit_in_bytes", "9223372036854771712\n");  // the root's: no limit
    const MemoryRoom room = ReadMemoryRoom(1, sources_);
    EXPECT_EQ(room.Bytes, 500 * MiB);
    EXPECT_EQ(room.Limit, "the cgroup's memory limit (memory.limit_in_bytes)");
}

TEST_F(MemoryRoomTest, RefusesANeedLargerThanTheRoomInOneLine) {
    Write("cgroup", "0::/a\n");
    Write("sys/a/memory.max", std::to_string(512 * MiB) + "\n");
    Write("sys/a/memory.current", "0\n");
    EXPECT_NO_THROW(CheckMemory("a run", 512 * MiB, 1, sources_));
    try {
        CheckMemory("a run of 9000x9000 with --hash", 3 * 1024 * MiB / 2, 1, sources_);
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "a run of 9000x9000 with --hash needs about 1.5 GiB of memory, more than the 512 MiB that "
                     "the cgroup's memory limit (memory.max) leaves");
    }
}

}  // namespace
}  // namespace ondel
