/*
 * Tests standard-error capture and the signal-time removal of pending files, each inside a forked
 * child so that redirects, signals and exits leave the test process alone. StderrOfChild reads
 * everything the child writes on standard error through a pipe. The PendingFile test then checks
 * which files remain in a fresh temporary folder after the child dies or lives on.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "render/io.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace ondel {
namespace {

// What a child process writes on standard error (a pipe) while it runs `body`.
template <typename Body>
std::string StderrOfChild(Body body) {
    int ends[2];
    if (pipe(ends) != 0) return "pipe failed";
    const pid_t pid = fork();
    // In the child, standard error is redirected to the write end of the pipe before `body` runs.
    if (pid == 0) {
        dup2(ends[1], STDERR_FILENO);
        close(ends[0]);
        body();
        // _exit leaves the child without running exit handlers, so it does not go on into the test
        // framework's own code.
        _exit(0);
    }
    // The parent must close its copy of the write end, or read never sees end of file.
    close(ends[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(ends[0]);
    int status = 0;
    // The child is reaped, but its exit status is not examined.
    waitpid(pid, &status, 0);
    return text;
}

TEST(StderrCapture, CatchesWhatLibrariesPrint) {
    const std::string err = StderrOfChild([] {
        StderrCapture capture;
        std::fputs("libpng error: Write Error\nsecond line\n", stderr);
        const std::string said = capture.Finish();
        std::fprintf(stderr, "caught [%s]\n", said.c_str());
    });
    // Finish joins the captured lines with "; " and drops the last newline. Output written after
    // Finish reaches the pipe again.
    EXPECT_EQ(err, "caught [libpng error: Write Error; second line]\n");
}

#if defined(__SANITIZE_ADDRESS__)
TEST(StderrCapture, LeavesSanitizerReportsOnTheRealStandardError) {
    const std::string err = StderrOfChild([] {
        StderrCapture capture;
        __sanitizer_report_error_summary("a report that must be seen");
        capture.Finish();
    });
    EXPECT_NE(err.find("a report that must be seen"), std::string::npos) << err;
}
#endif

std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A child process with a file moved into place and a file pending in each
// of two threads of its own sends itself a signal.
TEST(PendingFile, SignalRemovesThePendingFilesOfEveryThreadAndEndsTheProgram) {
    // Covers three signals that end the program, plus one that was already ignored before the
    // handlers were installed.
    const struct {
        int sig;
        bool ignoredBefore;  // a signal ignored at the start stays ignored
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGHUP, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignoredBefore ? ", ignored before" : ""));
        std::string pattern = ::testing::TempDir() + "pending-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        const std::string dir = pattern;
        const pid_t pid = fork();
        if (pid == 0) {
            if (c.ignoredBefore) std::signal(c.sig, SIG_IGN);
            RemovePendingFileOnSignals();
            PendingFile kept(dir + "/.kept.XXXXXX");
            // Exit code 20 marks a setup failure, so it is never mistaken for the outcomes checked
            // below.
            if (kept.Fd() < 0 || close(kept.Fd()) != 0 || !kept.MoveTo(dir + "/kept")) _exit(20);
            std::atomic<int> made = 0;
            const auto holdOne = [&] {
                PendingFile file(dir + "/.pending.XXXXXX");
                if (file.Fd() >= 0) ++made;
                while (made >= 0) pause();
            };
            std::thread a(holdOne), b(holdOne);
            while (made < 2) std::this_thread::yield();
            kill(getpid(), c.sig);
            sleep(2);
            // The child reaches this line only if the signal did not end it. That outcome is right
            // only for the ignored signal, and only with the moved file and both pending files
            // still there.
            _exit(c.ignoredBefore && FilesIn(dir).size() == 3 ? 0 : 21);  // lived on, files pending
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (c.ignoredBefore) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            // The child must die by the same signal, and only the file already moved into place
            // may remain.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
            EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"kept"});
        }
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace ondel
