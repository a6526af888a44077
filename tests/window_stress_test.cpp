// The program under a long flood of pointer motion with a window manager:
// in an X server of the test's own, under openbox, two clients move the
// pointer through XTEST as fast as the server takes it for 30 s, across the
// window, its frame and the rest of the screen. Too long for `make test`:
// `make stress` runs it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <thread>
#include <utility>

#include "window_e2e_fixtures.h"

namespace ondel {
namespace {

using namespace testing;

constexpr int W = 538, H = 402;

// The client area as the screen shows it, as raw bytes.
std::vector<char> Shot(Display* d, Window w) {
    XImage* img = XGetImage(d, w, 0, 0, W, H, AllPlanes, ZPixmap);
    if (img == nullptr) return {};
    std::vector<char> bytes(img->data, img->data + static_cast<size_t>(img->bytes_per_line) * H);
    XDestroyImage(img);
    return bytes;
}

// Frames go on, memory stays where it was, and SIGTERM still ends the
// program at once, in the last second of the flood.
TEST(WindowStress, FloodOfMotionUnderOpenbox) {
    std::string display;
    std::unique_ptr<Child> xvfb = StartXvfb(display);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start: " << xvfb->Output();
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr) << display;
    XSetErrorHandler(OnTestXError);
    std::unique_ptr<Child> wm = StartOpenbox(x, display);
    Child ondel({ONDEL_BINARY}, {"DISPLAY=" + display, "SDL_VIDEODRIVER", "WAYLAND_DISPLAY"});
    Window w = 0;
    ASSERT_TRUE(WaitFor([&] {
        return (w = ShownWindowOf(x, ondel.Pid(), DefaultRootWindow(x))) != 0 && Managed(x, w);
    }, 10s)) << ondel.Output();
    const auto extents = Property(x, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
    int left, top;
    Window child;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &left, &top, &child);
    std::this_thread::sleep_for(1s);  // past set-up and the first frames
    const long rssBefore = RssKiB(ondel.Pid());

    // Every caption change is a frame.
    CaptionWatch watch(display, w);
    ASSERT_TRUE(watch.Watching());

    // One client in and out of the window with every motion, between the
    // picture and the frame's title bar; the other over the whole screen, row
    // by row, through the window and its frame.
    constexpr auto kFlood = 30s;
    const auto start = Clock::now();
    const auto end = start + kFlood + 1s;  // SIGTERM comes at kFlood
    const int titleY = top - static_cast<int>(extents[2]) / 2;
    std::atomic<long> sent{0};
    std::thread crossing([&] {
        sent += FloodMotion(display, end, [&](long n) {
            return n % 2 ? std::pair(left + 20 + static_cast<int>(n % 400), top + 20 + static_cast<int>(n / 400 % 300))
                         : std::pair(left + W / 3, titleY);
        });
    });
    std::thread sweeping([&] {
        sent += FloodMotion(display, end, [](long n) {
            return std::pair(static_cast<int>(n * 7 % kScreenW), static_cast<int>(n * 7 / kScreenW * 11 % kScreenH));
        });
    });

    // Once a second: does the window show a frame other than a second ago,
    // how many captions were set, how much memory is resident.
    std::vector<char> last = Shot(x, w);
    int still = 0, fewestFrames = 1 << 30;
    long frames = 0, rssMost = rssBefore;
    Clock::duration longestLook{};
    auto lookAt = start;
    for (int second = 1; Clock::now() < start + kFlood; ++second) {
        int captions = 0;
        while (Clock::now() < start + second * 1s) {
            captions += static_cast<int>(watch.Changes().size());
            std::this_thread::sleep_for(5ms);
        }
        std::vector<char> now = Shot(x, w);
        still += now == last;
        longestLook = std::max(longestLook, Clock::now() - lookAt);
        lookAt = Clock::now();
        last = std::move(now);
        frames += captions;
        fewestFrames = std::min(fewestFrames, captions);
        rssMost = std::max(rssMost, RssKiB(ondel.Pid()));
    }

    ASSERT_TRUE(ondel.Running()) << ondel.Output();
    kill(ondel.Pid(), SIGTERM);
    const auto asked = Clock::now();
    const std::optional<int> status = ondel.WaitExit(1s);
    const double exitMillis = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    crossing.join();
    sweeping.join();
    XCloseDisplay(x);

    const double seconds = std::chrono::duration<double>(kFlood).count();
    std::cout << "stress: " << static_cast<double>(sent) / (seconds + 1) << " motions/s from two clients; "
              << static_cast<double>(frames) / seconds << " frames/s, at least " << fewestFrames
              << " in any second; " << still << " looks a second apart without a change (the longest apart "
              << std::chrono::duration<double>(longestLook).count() << " s); resident " << rssBefore
              << " KiB, at most " << rssMost << " KiB; SIGTERM served in " << exitMillis << " ms\n";
    EXPECT_EQ(still, 0) << "the window showed the same picture a second later";
    EXPECT_LE(longestLook, 1500ms) << "looking at the window took long";
    EXPECT_LE(rssMost - rssBefore, 4 * 1024) << "resident memory grew";
    EXPECT_EQ(status, 0) << "SIGTERM: " << ondel.Output();
    EXPECT_EQ(ondel.Output(), "");
}

}  // namespace
}  // namespace ondel
