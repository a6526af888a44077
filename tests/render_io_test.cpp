#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
    if (pid == 0) {
        dup2(ends[1], STDERR_FILENO);
        close(ends[0]);
        body();
        _exit(0);
    }
    close(ends[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(ends[0]);
    int status = 0;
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

}  // namespace
}  // namespace ondel
