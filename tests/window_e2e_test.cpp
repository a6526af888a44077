// The program end to end in a real X server: the test starts its own Xvfb,
// runs build/ondel on it and looks at the window as the X server holds it,
// then works it with real input (xdotool, through XTEST) and close requests.
#include <gtest/gtest.h>

// Before Xlib, whose macros (None among them) would clash with its names.
#include "shell/sdl_window_system.h"

#include <X11/Xutil.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <iostream>

#include "animation/background.h"
#include "animation/window_description.h"
#include "sdl_image_decode.h"
#include "window_e2e_fixtures.h"

namespace ondel {
namespace {

using namespace testing;

constexpr int W = 538, H = 402;
// How far a ripple moves pixels in the first seconds, with room to spare.
constexpr int kReach = 40;

// Runs a command to its end; true when it exits with status 0.
bool RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    Child c(argv, env);
    const std::optional<int> status = c.WaitExit(10s);
    EXPECT_EQ(status, 0) << argv[0] << " " << argv[1] << ": " << c.Output();
    return status == 0;
}

// A screenshot of a rectangle of the screen, bottom row first like the bitmaps.
std::vector<int32_t> Capture(Display* d, int x, int y, int w, int h) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (img == nullptr) return {};
    EXPECT_EQ(img->red_mask, 0xFF0000u);
    EXPECT_EQ(img->blue_mask, 0xFFu);
    std::vector<int32_t> pixels(static_cast<size_t>(w * h));
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            pixels[static_cast<size_t>((h - 1 - r) * w + c)] = static_cast<int32_t>(XGetPixel(img, c, r) & 0xFFFFFF);
    XDestroyImage(img);
    return pixels;
}

// How a screenshot of the client area compares with the background image:
// the share of pixels equal to the background at their own place, and the
// share equal to it at some place at most `radius` away, as ripples shift
// pixels by small distances.
struct Likeness {
    double same = 0, nearby = 0;
};
Likeness Compare(const std::vector<int32_t>& shot, const std::vector<int32_t>& background, int radius) {
    if (shot.size() != background.size()) return {};
    long same = 0, nearby = 0;
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            const int32_t p = shot[static_cast<size_t>(r * W + c)];
            if (p == background[static_cast<size_t>(r * W + c)]) {
                ++same, ++nearby;
                continue;
            }
            bool found = false;
            for (int dr = -radius; dr <= radius && !found; ++dr)
                for (int dc = -radius; dc <= radius && !found; ++dc) {
                    const int rr = r + dr, cc = c + dc;
                    found = rr >= 0 && rr < H && cc >= 0 && cc < W &&
                            background[static_cast<size_t>(rr * W + cc)] == p;
                }
            nearby += found;
        }
    }
    return {static_cast<double>(same) / (W * H), static_cast<double>(nearby) / (W * H)};
}

class WindowE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = StartXvfb(display_).release();
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start: " << xvfb_->Output();
        x_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(x_, nullptr) << display_;
    }
    static void TearDownTestSuite() {
        if (x_ != nullptr) XCloseDisplay(x_);
        x_ = nullptr;
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(x_, nullptr);
        // Again for each test, as a window system built in this process
        // puts the program's own handlers in place.
        XSetErrorHandler(OnTestXError);
    }

    std::vector<std::string> Env() const {
        return {"DISPLAY=" + display_, "SDL_VIDEODRIVER", "WAYLAND_DISPLAY"};
    }

    // The top-level window of process `pid` once it is mapped, else 0.
    Window ShownWindowOf(pid_t pid) { return testing::ShownWindowOf(x_, pid, DefaultRootWindow(x_)); }

    // Shows the window of a window system built in this process, serving
    // its events meanwhile; its X window once mapped, else 0.
    Window ShowHere(SdlWindowSystem& ws) {
        ws.Show();
        Window win = 0;
        const bool shown = WaitFor([&] {
            ws.WaitEvent(ws.Now() + 10);
            return (win = ShownWindowOf(getpid())) != 0;
        }, 5s);
        EXPECT_TRUE(shown) << "no window shown";
        return win;
    }

    // Starts the program and waits for its window to be shown.
    std::unique_ptr<Child> StartOndel(Window& window) {
        auto ondel = std::make_unique<Child>(std::vector<std::string>{ONDEL_BINARY}, Env());
        window = 0;
        const bool shown = WaitFor([&] { return (window = ShownWindowOf(ondel->Pid())) != 0; }, 10s);
        EXPECT_TRUE(shown) << "no window shown: " << ondel->Output();
        return ondel;
    }

    std::string Caption(Window w) {
        char* name = nullptr;
        std::string caption;
        if (XFetchName(x_, w, &name) && name) {
            caption = name;
            XFree(name);
        }
        return caption;
    }

    // The window's Motif hints: flags, functions, decorations, input mode, status.
    std::vector<unsigned long> MotifHints(Window w) {
        return Property(x_, w, "_MOTIF_WM_HINTS", XInternAtom(x_, "_MOTIF_WM_HINTS", False));
    }
    static constexpr unsigned long kMove = 4, kMinimize = 8, kMaximize = 16, kClose = 32;  // functions
    static constexpr unsigned long kBorder = 2, kTitle = 8, kMinButton = 32, kMaxButton = 64;  // decorations

    static bool IsNumber(const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    }

    // The client area's top-left corner on the screen.
    void Origin(Window w, int& x, int& y) {
        Window child;
        XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
    }

    void Xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        RunToEnd(args, Env());
    }

    // Ends the program as a window manager's close button does.
    void RequestClose(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, w, False, NoEventMask, &e);
        XFlush(x_);
    }

    static void ExpectCleanExit(Child& ondel, const char* how) {
        EXPECT_EQ(ondel.WaitExit(1s), 0) << how << ": " << ondel.Output();
        EXPECT_EQ(ondel.Output(), "") << how;
    }

    static inline Child* xvfb_ = nullptr;
    static inline Display* x_ = nullptr;
    static inline std::string display_;
};

TEST_F(WindowE2E, ShowsThePictureInAFixedCentredWindowAndClosesOnRequest) {
    Window w;
    std::unique_ptr<Child> ondel = StartOndel(w);
    ASSERT_NE(w, 0u);

    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(x_, w, &a));
    EXPECT_EQ(a.width, W);
    EXPECT_EQ(a.height, H);
    int x, y;
    Origin(w, x, y);
    EXPECT_EQ(x, (kScreenW - W) / 2);
    EXPECT_EQ(y, (kScreenH - H) / 2);

    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x_, w, &hints, &supplied));
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(hints.min_width, W);
    EXPECT_EQ(hints.max_width, W);
    EXPECT_EQ(hints.min_height, H);
    EXPECT_EQ(hints.max_height, H);

    const auto state = Property(x_, w, "_NET_WM_STATE", XA_ATOM);
    const auto skipTaskbar = XInternAtom(x_, "_NET_WM_STATE_SKIP_TASKBAR", False);
    EXPECT_NE(std::find(state.begin(), state.end(), skipTaskbar), state.end());
    // Title and close button, no icon, no minimise or maximise button.
    EXPECT_EQ(MotifHints(w), (std::vector<unsigned long>{3, kMove | kClose, kBorder | kTitle, 0, 0}));
    const auto protocols = Property(x_, w, "WM_PROTOCOLS", XA_ATOM);
    const auto deleteWindow = XInternAtom(x_, "WM_DELETE_WINDOW", False);
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), deleteWindow), protocols.end());

    // The icon: 32 x 32, ARGB; its opaque pixels are the built-in icon's.
    const auto icon = Property(x_, w, "_NET_WM_ICON", XA_CARDINAL);
    ASSERT_GE(icon.size(), 2u + 32 * 32);
    EXPECT_EQ(icon[0], 32u);
    EXPECT_EQ(icon[1], 32u);
    const Picture builtIn = testing::DecodeWithSdlImage(kIconIco.Bytes());
    int opaque = 0;
    for (size_t i = 0; i < 32 * 32; ++i) {
        const auto argb = static_cast<uint32_t>(icon[2 + i]);  // Xlib widens items to long
        if ((argb >> 24) != 0xFF) continue;
        ++opaque;
        EXPECT_EQ(static_cast<int32_t>(argb & 0xFFFFFF), builtIn.Pixels[i]) << i;
    }
    EXPECT_GT(opaque, 100);

    // The caption turns into the milliseconds of the latest frame.
    std::string caption;
    EXPECT_TRUE(WaitFor([&] { return IsNumber(caption = Caption(w)); }, 2s)) << caption;

    // The client area shows the background, some pixels moved by ripples.
    // The first frames may show none yet: a burst can hold no drop.
    const std::vector<int32_t> background = RenderBackground(W, H);
    Likeness seen;
    EXPECT_TRUE(WaitFor([&] {
        seen = Compare(Capture(x_, x, y, W, H), background, kReach);
        return seen.same < 1.0;
    }, 2s)) << "no ripples";
    std::cout << "shown: " << seen.same << " of the pixels in place, " << seen.nearby << " nearby\n";
    EXPECT_GT(seen.same, 0.9);
    EXPECT_GT(seen.nearby, 0.999);

    // Another window covers part of it; once gone, the picture is back.
    Window cover = XCreateSimpleWindow(x_, DefaultRootWindow(x_), x + 100, y + 100, 200, 150, 0, 0, 0xFF00FF);
    XSetWindowAttributes override{};
    override.override_redirect = True;
    XChangeWindowAttributes(x_, cover, CWOverrideRedirect, &override);
    XMapRaised(x_, cover);
    XSync(x_, False);
    EXPECT_TRUE(WaitFor([&] { return Capture(x_, x + 150, y + 150, 1, 1) == std::vector<int32_t>{0xFF00FF}; }, 2s));
    std::this_thread::sleep_for(150ms);  // frames go on while covered
    XDestroyWindow(x_, cover);
    XSync(x_, False);
    std::this_thread::sleep_for(100ms);
    const std::vector<int32_t> uncovered = Capture(x_, x, y, W, H);
    EXPECT_EQ(std::count(uncovered.begin(), uncovered.end(), 0xFF00FF), 0);
    seen = Compare(uncovered, background, kReach);
    EXPECT_GT(seen.same, 0.9);
    EXPECT_GT(seen.nearby, 0.999);

    EXPECT_TRUE(ondel->Running());
    RequestClose(w);
    ExpectCleanExit(*ondel, "close request");
}

TEST_F(WindowE2E, IgnoresClicksAndKeysAndEndsOnADoubleClick) {
    Window w;
    std::unique_ptr<Child> ondel = StartOndel(w);
    ASSERT_NE(w, 0u);
    int x, y;
    Origin(w, x, y);
    const std::string inside[] = {std::to_string(x + W / 2), std::to_string(y + H / 2)};

    Xdotool({"mousemove", inside[0], inside[1], "click", "1"});
    Xdotool({"click", "3"});
    Xdotool({"key", "Escape", "a", "Return", "alt+F4"});
    // More than the double-click time later, so no click pairs with these.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(ondel->Running()) << ondel->Output();
    EXPECT_TRUE(IsNumber(Caption(w)));

    Xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
    ExpectCleanExit(*ondel, "double-click");
}

TEST_F(WindowE2E, ResidentMemoryStaysFlat) {
    Window w;
    std::unique_ptr<Child> ondel = StartOndel(w);
    ASSERT_NE(w, 0u);
    std::this_thread::sleep_for(1s);  // past set-up and the first frames
    const long before = RssKiB(ondel->Pid());
    std::this_thread::sleep_for(3s);  // 60 frames, 66 drop ticks
    const long after = RssKiB(ondel->Pid());
    ASSERT_GT(before, 0);
    // A leaked frame buffer alone would be 845 KiB a frame.
    EXPECT_LE(after - before, 1024) << before << " KiB, then " << after << " KiB";
    RequestClose(w);
    ExpectCleanExit(*ondel, "close request");
}

// The window system builds the window that a description other than the
// built-in one describes, in this process, on the test's X server.
TEST_F(WindowE2E, BuildsTheWindowItsDescriptionDescribes) {
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("WAYLAND_DISPLAY");

    WindowDescription other = kFrmOndel;
    other.InitialCaption = "Another";
    other.ClientWidth = 300;
    other.ClientHeight = 200;
    other.ScaleUnit = ScaleMode::Twip;
    other.BackColor = 0x000000FF;  // blue
    other.ShowInTaskbar = true;
    other.MinButton = true;
    other.StartPosition = Placement::TopLeft;
    // A small picture of the tests' own: blue beyond it.
    std::ifstream file(ONDEL_TEST_PICTURES "/palette.png", std::ios::binary);
    const std::vector<unsigned char> png((std::istreambuf_iterator<char>(file)), {});
    ASSERT_FALSE(png.empty());
    const Asset picture{png.data(), png.size()};
    other.Picture = &picture;
    WindowDescription bare = kFrmOndel;
    bare.ClientWidth = 120;
    bare.ClientHeight = 90;
    bare.BorderStyle = FrameStyle::Borderless;
    bare.MaxButton = true;

    const struct {
        const char* name;
        const WindowDescription& d;
        float unitsPerPixel;
        std::vector<unsigned long> hints;
    } cases[] = {
        {"other", other, 15, {3, kMove | kClose | kMinimize, kBorder | kTitle | kMinButton, 0, 0}},
        {"bare", bare, 1, {3, kMove | kClose | kMaximize, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = c.d.ClientWidth, h = c.d.ClientHeight;
        SdlWindowSystem ws(c.d);
        EXPECT_EQ(ws.ClientWidth(), static_cast<float>(w) * c.unitsPerPixel);
        EXPECT_EQ(ws.ClientHeight(), static_cast<float>(h) * c.unitsPerPixel);
        const Window win = ShowHere(ws);
        ASSERT_NE(win, 0u);

        XWindowAttributes a;
        ASSERT_TRUE(XGetWindowAttributes(x_, win, &a));
        EXPECT_EQ(a.width, w);
        EXPECT_EQ(a.height, h);
        int x, y;
        Origin(win, x, y);
        if (c.d.StartPosition == Placement::CenterScreen) {
            EXPECT_EQ(x, (kScreenW - w) / 2);
            EXPECT_EQ(y, (kScreenH - h) / 2);
        } else {
            EXPECT_EQ(x, 0);
            EXPECT_EQ(y, 0);
        }
        EXPECT_EQ(Caption(win), c.d.InitialCaption);
        const auto state = Property(x_, win, "_NET_WM_STATE", XA_ATOM);
        const bool skipsTaskbar = std::find(state.begin(), state.end(),
                                            XInternAtom(x_, "_NET_WM_STATE_SKIP_TASKBAR", False)) != state.end();
        EXPECT_EQ(skipsTaskbar, !c.d.ShowInTaskbar);
        EXPECT_EQ(MotifHints(win), c.hints);

        // The description's picture over its colour.
        const std::vector<int32_t> background = RenderBackground(w, h, c.d);
        EXPECT_TRUE(WaitFor([&] {
            ws.WaitEvent(ws.Now() + 10);
            return Capture(x_, x, y, w, h) == background;
        }, 2s));
        ws.Unload();
    }
}

// Frames reach the server through two buffers in turn, without waiting for
// it and with no wait for events between them: each frame drawn is the one
// the window shows, none is left out while the server keeps up, and drawing
// a part of the window leaves the rest as the last frame left it.
TEST_F(WindowE2E, EachFrameDrawnIsTheOneShown) {
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("WAYLAND_DISPLAY");
    SdlWindowSystem ws(kFrmOndel);
    const Window win = ShowHere(ws);
    ASSERT_NE(win, 0u);
    int x, y;
    Origin(win, x, y);
    RippleState s;
    InitRippleState(s, W, H);
    const auto shows = [&](int px, int py, int32_t colour) {
        return WaitFor([&] { return Capture(x_, x + px, y + py, 1, 1) == std::vector<int32_t>{colour}; }, 2s);
    };
    int32_t colour = 0;
    for (int i = 1; i <= 8; ++i) {
        colour = 0x102030 * i;
        const std::vector<int32_t> frame(static_cast<size_t>(W * H), colour);
        EXPECT_EQ(ws.SetDIBitsToDevice(ws.hDC(), 0, 0, W, H, 0, 0, 0, H, frame.data(), &s.BmpHeader, DIB_RGB_COLORS), H)
            << "frame " << i << " left out";
        EXPECT_TRUE(shows(W / 2, H / 2, colour)) << "frame " << i;
    }
    // Drawn as fast as the program can, for a second: the server, reading
    // each frame, lets far more through than the window's 20 a second.
    int drawn = 0;
    const std::vector<int32_t> frame(static_cast<size_t>(W * H), colour);
    for (const auto end = Clock::now() + 1s; Clock::now() < end;)
        drawn += ws.SetDIBitsToDevice(ws.hDC(), 0, 0, W, H, 0, 0, 0, H, frame.data(), &s.BmpHeader, DIB_RGB_COLORS) > 0;
    std::cout << "frames drawn as fast as the program can: " << drawn << " in 1 s\n";
    EXPECT_GE(drawn, 20);
    BITMAPINFOHEADER small = s.BmpHeader;
    small.biWidth = small.biHeight = 10;
    const std::vector<int32_t> corner(100, 0xFF0000);
    // Once the server has caught up with the frames above.
    EXPECT_TRUE(WaitFor([&] {
        return ws.SetDIBitsToDevice(ws.hDC(), 0, 0, 10, 10, 0, 0, 0, 10, corner.data(), &small, DIB_RGB_COLORS) == 10;
    }, 2s));
    EXPECT_TRUE(shows(5, 5, 0xFF0000));
    EXPECT_TRUE(shows(W / 2, H / 2, colour)) << "the rest of the window changed";
    ws.Unload();
}

// Clicks the left button `count` times at (x, y) of the screen, as a mouse
// does, through the XTEST extension.
void Click(Display* d, int x, int y, int count) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    for (int i = 0; i < count; ++i) {
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XFlush(d);
        std::this_thread::sleep_for(40ms);
    }
    XSync(d, False);
}

// Runs `body` in a child process of this one; its exit status (or -1 when a
// signal ended it) and what it wrote on standard error.
template <typename F>
std::pair<int, std::string> RunForked(F body) {
    char path[] = "/tmp/ondel-e2e-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {-1, "mkstemp failed"};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        body();
        _exit(0);
    }
    close(fd);
    int st = 0;
    waitpid(pid, &st, 0);
    std::ifstream in(path);
    std::stringstream said;
    said << in.rdbuf();
    unlink(path);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, said.str()};
}

// The window system leaves its X error handlers in force when it is gone,
// as the program's last X requests may still be answered then: a moot
// request to a destroyed window passes quietly, other errors and a lost
// connection end the process with one line of its own.
TEST_F(WindowE2E, XErrorHandlersOutliveTheWindowSystem) {
    const auto afterTheWindowSystem = [&](auto provoke) {
        return [&, provoke] {
            setenv("DISPLAY", display_.c_str(), 1);
            unsetenv("SDL_VIDEODRIVER");
            unsetenv("WAYLAND_DISPLAY");
            { SdlWindowSystem ws(kFrmOndel); }
            Display* d = XOpenDisplay(display_.c_str());
            if (d == nullptr) _exit(3);
            const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
            XDestroyWindow(d, gone);
            provoke(d, gone);
            XSync(d, False);
        };
    };
    {   // What SDL does at its shutdown: an event sent to a window since destroyed.
        const auto [status, said] = RunForked(afterTheWindowSystem([](Display* d, Window gone) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = gone;
            e.xclient.format = 32;
            XSendEvent(d, gone, False, NoEventMask, &e);
        }));
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(said, "");
    }
    {
        const auto [status, said] =
            RunForked(afterTheWindowSystem([](Display* d, Window gone) { XMapWindow(d, gone); }));
        EXPECT_EQ(status, 1);
        EXPECT_EQ(said.rfind("ondel: X error: BadWindow", 0), 0u) << said;
        EXPECT_NE(said.find("X_MapWindow"), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    {
        const auto [status, said] = RunForked(afterTheWindowSystem(
            [](Display* d, Window) { shutdown(ConnectionNumber(d), SHUT_RDWR); }));
        EXPECT_EQ(status, 1);
        EXPECT_EQ(said, "ondel: lost the connection to the X server " + display_ + "\n");
    }
}

// Endings that are not the user's: another program destroys the window, or
// the X server goes away. Status 1 and one line of the program's own.
TEST_F(WindowE2E, EndsInOneLineWhenTheWindowOrTheServerIsLost) {
    {
        Window w;
        std::unique_ptr<Child> ondel = StartOndel(w);
        ASSERT_NE(w, 0u);
        XDestroyWindow(x_, w);  // as xdotool windowclose does
        XSync(x_, False);
        EXPECT_EQ(ondel->WaitExit(5s), 1) << ondel->Output();
        EXPECT_EQ(ondel->Output(), "ondel: the window was destroyed by another program\n");
    }
    {
        std::string display;
        std::unique_ptr<Child> xvfb = StartXvfb(display);
        ASSERT_FALSE(display.empty()) << xvfb->Output();
        Child ondel({ONDEL_BINARY}, {"DISPLAY=" + display, "SDL_VIDEODRIVER", "WAYLAND_DISPLAY"});
        std::this_thread::sleep_for(1s);  // past the first frames
        ASSERT_TRUE(ondel.Running()) << ondel.Output();
        xvfb.reset();  // the server ends
        EXPECT_EQ(ondel.WaitExit(5s), 1) << ondel.Output();
        EXPECT_EQ(ondel.Output(), "ondel: lost the connection to the X server " + display + "\n");
    }
}

// Two single clicks far apart are not a double-click, even though the
// program asks the server for no pointer motion: the clicks carry their place.
TEST_F(WindowE2E, TwoClicksFarApartAreNoDoubleClick) {
    Window w;
    std::unique_ptr<Child> ondel = StartOndel(w);
    ASSERT_NE(w, 0u);
    int x, y;
    Origin(w, x, y);
    for (int i = 0; i < 3; ++i) {
        Click(x_, x + 40, y + 40, 1);
        Click(x_, x + W - 40, y + H - 40, 1);
        std::this_thread::sleep_for(600ms);  // past the double-click time
    }
    EXPECT_TRUE(ondel->Running()) << ondel->Output();
    Click(x_, x + W / 2, y + H / 2, 1);
    Click(x_, x + W / 2 + 5, y + H / 2 + 5, 1);
    ExpectCleanExit(*ondel, "double-click");
}

// A burst of pointer motion far beyond what a mouse makes, from two clients
// at once, one sweeping over the window, the other crossing its edge with
// every motion: frames keep their pace throughout and nothing piles up.
TEST_F(WindowE2E, FramesKeepTheirPaceThroughAFloodOfMotion) {
    Window w;
    std::unique_ptr<Child> ondel = StartOndel(w);
    ASSERT_NE(w, 0u);
    int x, y;
    Origin(w, x, y);
    std::this_thread::sleep_for(1s);
    const long before = RssKiB(ondel->Pid());

    // Every caption change is a frame.
    CaptionWatch watch(display_, w);
    ASSERT_TRUE(watch.Watching());

    constexpr auto kBurst = 3s;
    const auto start = Clock::now();
    std::atomic<long> sent{0};
    std::thread a([&] {
        sent += FloodMotion(display_, start + kBurst, [&](long n) {
            return std::pair(x + 20 + static_cast<int>(n % 300), y + 20 + static_cast<int>(n / 300 % 300));
        });
    });
    std::thread b([&] {
        sent += FloodMotion(display_, start + kBurst, [&](long n) {
            return n % 2 ? std::pair(x + 10, y + 10) : std::pair(x - 10, y - 10);
        });
    });
    std::vector<Time> frames;
    while (Clock::now() < start + kBurst) {
        for (const Time t : watch.Changes()) frames.push_back(t);
        std::this_thread::sleep_for(5ms);
    }
    a.join();
    b.join();
    std::this_thread::sleep_for(500ms);
    const long after = RssKiB(ondel->Pid());

    const double seconds = std::chrono::duration<double>(kBurst).count();
    Time longest = 0;
    for (size_t i = 1; i < frames.size(); ++i) longest = std::max(longest, frames[i] - frames[i - 1]);
    std::cout << "flood: " << static_cast<double>(sent) / seconds << " motions/s, " << frames.size()
              << " frames in " << seconds << " s, longest gap " << longest << " ms, resident "
              << before << " KiB, then " << after << " KiB\n";
    // 60 frames at the window's pace; a loaded machine may lose some.
    EXPECT_GE(frames.size(), 30u);
    EXPECT_LE(longest, 500u);
    EXPECT_LE(after - before, 8 * 1024) << "resident memory grew";
    EXPECT_TRUE(ondel->Running());
    RequestClose(w);
    ExpectCleanExit(*ondel, "close request");
}

// The program natively on Wayland, with no X display: under weston, whose
// output is a window of the test's X server where the frames can be seen.
TEST_F(WindowE2E, RunsNativelyOnWayland) {
    char runtimeDir[] = "/tmp/ondel-e2e-run-XXXXXX";
    ASSERT_NE(mkdtemp(runtimeDir), nullptr);
    const std::string socket = "ondel-e2e-" + std::to_string(getpid());
    constexpr int kOutputW = 800, kOutputH = 600;
    auto weston = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/weston", "--backend=x11-backend.so", "--use-pixman",
                                 "--no-config", "--idle-time=0", "--socket=" + socket,
                                 "--width=" + std::to_string(kOutputW), "--height=" + std::to_string(kOutputH)},
        std::vector<std::string>{"DISPLAY=" + display_, std::string("XDG_RUNTIME_DIR=") + runtimeDir,
                                 "WAYLAND_DISPLAY", "WAYLAND_SOCKET"});
    // Its output window, once shown: the only top-level window there.
    Window output = 0;
    const auto shot = [&] {
        XImage* img = XGetImage(x_, output, 0, 0, kOutputW, kOutputH, AllPlanes, ZPixmap);
        std::vector<uint32_t> pixels;
        if (img == nullptr) return pixels;
        for (int r = 0; r < kOutputH; ++r)
            for (int c = 0; c < kOutputW; ++c) pixels.push_back(static_cast<uint32_t>(XGetPixel(img, c, r)));
        XDestroyImage(img);
        return pixels;
    };
    const auto changed = [](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
        long n = 0;
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
        return n;
    };
    ASSERT_TRUE(WaitFor([&] {
        output = ShownWindowOf(weston->Pid());
        if (output == 0) {
            Window root, parent, *children = nullptr;
            unsigned count = 0;
            XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count);
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes a;
                if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable &&
                    a.width == kOutputW && a.height == kOutputH)
                    output = children[i];
            }
            if (children) XFree(children);
        }
        return output != 0 && access((std::string(runtimeDir) + "/" + socket).c_str(), F_OK) == 0;
    }, 30s)) << "weston did not start: " << weston->Output();
    // Weston alone, once its desktop is drawn, shows a still picture.
    std::vector<uint32_t> before = shot(), now;
    ASSERT_TRUE(WaitFor([&] {
        std::this_thread::sleep_for(200ms);
        now = shot();
        const bool still = changed(before, now) == 0;
        before = now;
        return still;
    }, 30s));
    const std::vector<uint32_t> desktop = before;

    // Under LeakSanitizer: Mesa's driver and fontconfig (drawing the frame's
    // caption) keep memory to the end, some of it from a module unloaded by
    // then that no suppression can name; the program's own code is checked
    // for leaks on X11.
    const char* asan = std::getenv("ASAN_OPTIONS");
    Child ondel({ONDEL_BINARY}, {"DISPLAY", "SDL_VIDEODRIVER", "WAYLAND_SOCKET", "WAYLAND_DISPLAY=" + socket,
                                 std::string("XDG_RUNTIME_DIR=") + runtimeDir,
                                 std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"});
    // The window shows, then the ripples go on changing many pixels, more
    // than a caption does: six such changes seen, however slowly a busy
    // machine lets the frames come.
    ASSERT_TRUE(WaitFor([&] { return changed(desktop, before = shot()) > 2000; }, 30s)) << ondel.Output();
    int moving = 0;
    EXPECT_TRUE(WaitFor([&] {
        std::this_thread::sleep_for(100ms);
        now = shot();
        if (changed(before, now) > 2000) {
            ++moving;
            before = now;
        }
        return moving >= 6;
    }, 60s)) << moving << " changes of the frames seen";
    ASSERT_TRUE(ondel.Running()) << ondel.Output();
    kill(ondel.Pid(), SIGTERM);
    EXPECT_EQ(ondel.WaitExit(5s), 0) << ondel.Output();
    EXPECT_EQ(ondel.Output(), "");
    weston.reset();
    std::filesystem::remove_all(runtimeDir);
}

// The mapped children of window `w`, with their places in it and sizes.
std::vector<std::pair<Window, XWindowAttributes>> MappedChildren(Display* d, Window w) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::vector<std::pair<Window, XWindowAttributes>> mapped;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return mapped;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) mapped.emplace_back(children[i], a);
    }
    if (children) XFree(children);
    return mapped;
}

// Under openbox, which reads the Motif hints for the frame's parts but not
// for its buttons: the title bar shows the caption and a close button, with
// no minimise or maximise button, and the window manager allows neither
// (nor resizing or full screen). The window still keeps out of the taskbar,
// opens where it was placed, shows its frames and ends on a double-click.
TEST_F(WindowE2E, UnderOpenboxTheTitleBarHasTheCaptionAndACloseButtonOnly) {
    std::unique_ptr<Child> wm = StartOpenbox(x_, display_);
    Child ondel({ONDEL_BINARY}, Env());
    Window w = 0;
    ASSERT_TRUE(WaitFor([&] { return (w = ShownWindowOf(ondel.Pid())) != 0 && Managed(x_, w); }, 10s))
        << ondel.Output();

    const auto actions = Property(x_, w, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM);
    const auto allowed = [&](const char* action) {
        return std::find(actions.begin(), actions.end(), XInternAtom(x_, action, False)) != actions.end();
    };
    EXPECT_TRUE(allowed("_NET_WM_ACTION_CLOSE"));
    EXPECT_TRUE(allowed("_NET_WM_ACTION_MOVE"));
    for (const char* action : {"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT",
                               "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_FULLSCREEN"})
        EXPECT_FALSE(allowed(action)) << action;

    // Openbox's frame holds the window and the title bar; the bar holds the
    // caption's label, the icon to its left and the buttons, small squares,
    // to its right.
    const auto extents = Property(x_, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
    ASSERT_EQ(extents.size(), 4u);
    Window root, frame, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(x_, w, &root, &frame, &children, &count));
    if (children) XFree(children);
    int bars = 0, labelEnd = 0, barWidth = 0;
    std::vector<XWindowAttributes> buttons;
    for (const auto& [part, place] : MappedChildren(x_, frame)) {
        if (place.height >= static_cast<int>(extents[2])) continue;  // not within the frame's top
        const auto inside = MappedChildren(x_, part);
        const auto label = std::find_if(inside.begin(), inside.end(), [](const auto& c) { return c.second.width > W / 2; });
        if (label == inside.end()) continue;
        ++bars;
        barWidth = place.width;
        labelEnd = label->second.x + label->second.width;
        for (const auto& [child, at] : inside)
            if (at.width == at.height && at.x >= labelEnd) buttons.push_back(at);
    }
    ASSERT_EQ(bars, 1) << "no title bar";
    ASSERT_EQ(buttons.size(), 1u) << "buttons beside the caption";
    EXPECT_GT(buttons[0].x + buttons[0].width, barWidth - buttons[0].width) << "the close button is not at the end";

    const auto state = Property(x_, w, "_NET_WM_STATE", XA_ATOM);
    EXPECT_NE(std::find(state.begin(), state.end(), XInternAtom(x_, "_NET_WM_STATE_SKIP_TASKBAR", False)), state.end());
    // Openbox puts the frame where the window was to be, centred.
    int x, y;
    Origin(w, x, y);
    EXPECT_EQ(x - static_cast<int>(extents[0]), (kScreenW - W) / 2);
    EXPECT_EQ(y - static_cast<int>(extents[2]), (kScreenH - H) / 2);
    std::string caption;
    EXPECT_TRUE(WaitFor([&] { return IsNumber(caption = Caption(w)); }, 2s)) << caption;

    Click(x_, x + W / 2, y + H / 2, 2);
    ExpectCleanExit(ondel, "double-click");
}

// Every way the user or the desktop ends the program, many times over: each
// run ends in status 0 with nothing on standard error. A fault in 3% of the
// runs shows in 100 of them with 95% odds.
enum class Ending { DoubleClick, DeleteWindow, CloseButton, Sigterm, Sigint };
struct EndingCase {
    const char* name;
    Ending how;
    bool underWindowManager;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class WindowEndings : public WindowE2E, public ::testing::WithParamInterface<EndingCase> {
protected:
    void End(Ending how, Child& ondel, Window w) {
        int x, y;
        Origin(w, x, y);
        switch (how) {
            case Ending::DoubleClick:
                Click(x_, x + W / 2, y + H / 2, 2);
                break;
            case Ending::DeleteWindow: {
                // What wmctrl -c does: the window manager is asked to close
                // the window and sends it WM_DELETE_WINDOW.
                XEvent e{};
                e.xclient.type = ClientMessage;
                e.xclient.window = w;
                e.xclient.message_type = XInternAtom(x_, "_NET_CLOSE_WINDOW", False);
                e.xclient.format = 32;
                e.xclient.data.l[1] = 2;  // from a pager or tool
                XSendEvent(x_, DefaultRootWindow(x_), False,
                           SubstructureRedirectMask | SubstructureNotifyMask, &e);
                XFlush(x_);
                break;
            }
            case Ending::CloseButton: {
                // Openbox's close button sits at the right end of the title bar.
                const auto extents = Property(x_, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
                Click(x_, x + W - 10, y - static_cast<int>(extents[2]) / 2, 1);
                break;
            }
            case Ending::Sigterm:
                kill(ondel.Pid(), SIGTERM);
                break;
            case Ending::Sigint:
                kill(ondel.Pid(), SIGINT);
                break;
        }
    }
};

TEST_P(WindowEndings, EveryRunEndsInStatusZeroSayingNothing) {
    const EndingCase& c = GetParam();
    std::unique_ptr<Child> wm;
    if (c.underWindowManager) wm = StartOpenbox(x_, display_);
    constexpr int kRuns = 100;
    int bad = 0;
    std::string first;
    for (int run = 0; run < kRuns; ++run) {
        Child ondel({ONDEL_BINARY}, Env());
        Window w = 0;
        ASSERT_TRUE(WaitFor([&] {
            return (w = ShownWindowOf(ondel.Pid())) != 0 && (!c.underWindowManager || Managed(x_, w));
        }, 10s)) << "run " << run << ": no window: " << ondel.Output();
        // At varying points of the frame cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(13 * (run % 5)));
        End(c.how, ondel, w);
        const std::optional<int> status = ondel.WaitExit(5s);
        const std::string said = ondel.Output();
        if (status == 0 && said.empty()) continue;
        if (bad++ == 0)
            first = "run " + std::to_string(run) + ": status " +
                    (status ? std::to_string(*status) : std::string("none")) + ", said: " + said;
    }
    EXPECT_EQ(bad, 0) << bad << " of " << kRuns << " runs ended badly; the first, " << first;
}

INSTANTIATE_TEST_SUITE_P(
    , WindowEndings,
    ::testing::Values(EndingCase{"DoubleClick", Ending::DoubleClick, false},
                      EndingCase{"DeleteWindowFromTheWindowManager", Ending::DeleteWindow, true},
                      EndingCase{"CloseButton", Ending::CloseButton, true},
                      EndingCase{"Sigterm", Ending::Sigterm, false},
                      EndingCase{"Sigint", Ending::Sigint, false}),
    [](const ::testing::TestParamInfo<EndingCase>& p) { return std::string(p.param.name); });

// Without any display: one line of the program's own, whether or not there
// is a runtime directory where a Wayland compositor could have been.
TEST(WindowNoDisplay, ExitsWithTheReason) {
    char runtimeDir[] = "/tmp/ondel-e2e-run-XXXXXX";
    ASSERT_NE(mkdtemp(runtimeDir), nullptr);
    for (const std::string& runtime : {std::string("XDG_RUNTIME_DIR"), "XDG_RUNTIME_DIR=" + std::string(runtimeDir)}) {
        SCOPED_TRACE(runtime);
        Child ondel({ONDEL_BINARY}, {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "SDL_VIDEODRIVER", runtime});
        const std::optional<int> status = ondel.WaitExit(10s);
        ASSERT_TRUE(status.has_value()) << "still running without a display";
        EXPECT_EQ(*status, 1);
        const std::string said = ondel.Output();
        EXPECT_EQ(said.rfind("ondel: cannot open a window: ", 0), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    rmdir(runtimeDir);
}

}  // namespace
}  // namespace ondel
