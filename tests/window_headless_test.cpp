// The whole program on SDL's dummy video driver: the real window system, the
// real main window and the message loop, for a bounded number of ticks, with
// input injected into SDL's event queue.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "animation/background.h"
#include "shell/frm_ondel.h"
#include "shell/message_loop.h"
#include "shell/sdl_window_system.h"
#include "animation/window_description.h"

// Every allocation through operator new in this program is counted.
#include "counting_new.h"

namespace ondel {
namespace {

constexpr int32_t W = 538, H = 402;

class Headless : public ::testing::Test {
protected:
    void SetUp() override { setenv("SDL_VIDEODRIVER", "dummy", 1); }
};

SDL_Window* TheWindow() {
    for (Uint32 id = 0; id < 64; ++id)
        if (SDL_Window* w = SDL_GetWindowFromID(id)) return w;
    return nullptr;
}

// What the client area shows, bottom row first like the bitmaps.
std::vector<int32_t> Screen() {
    SDL_Surface* s = SDL_GetWindowSurface(TheWindow());
    EXPECT_EQ(s->format->format, SDL_PIXELFORMAT_RGB888);
    std::vector<int32_t> image(static_cast<size_t>(s->w * s->h));
    for (int y = 0; y < s->h; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const Uint8*>(s->pixels) + y * s->pitch);
        for (int x = 0; x < s->w; ++x)
            image[static_cast<size_t>((s->h - 1 - y) * s->w + x)] = static_cast<int32_t>(row[x] & 0xFFFFFF);
    }
    return image;
}

void Push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

// A press of `button` at (x, y) of the client area.
SDL_Event Press(Uint8 button, Sint32 x = 100, Sint32 y = 100) {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button = {SDL_MOUSEBUTTONDOWN, SDL_GetTicks(), SDL_GetWindowID(TheWindow()), 0, button,
                SDL_PRESSED, 1, 0, x, y};
    return e;
}

SDL_Event WindowEvent(Uint8 event) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = event;
    e.window.windowID = SDL_GetWindowID(TheWindow());
    return e;
}

// Forwards to the real window system and watches the program through it;
// after frame `endAt` it pushes `end` into the event queue.
class Probe : public WindowSystem {
public:
    Probe(SdlWindowSystem& real, int endAt, SDL_Event end) : real_(real), endAt_(endAt), end_(end) {}
    const FrmOndel* form = nullptr;
    int frames = 0, unloads = 0;
    bool loadedHidden = false, shownWithBackground = false;
    int exposedAfter = 0;          // the frame after which an expose was pushed
    bool exposeRepainted = false;  // the window showed the background before the next frame
    long newsAt6 = 0, newsAtEnd = 0, sdlAllocsAt6 = 0, sdlAllocsAtEnd = 0;

    float ClientWidth() override {
        loadedHidden = (SDL_GetWindowFlags(TheWindow()) & SDL_WINDOW_HIDDEN) != 0;
        return real_.ClientWidth();
    }
    float ClientHeight() override { return real_.ClientHeight(); }
    HDC hDC() override { return real_.hDC(); }
    std::unique_ptr<PersistentImage> Image() override { return real_.Image(); }
    int GetDIBits(HDC dc, HBITMAP b, uint32_t s, uint32_t l, void* bits, const BITMAPINFOHEADER* h,
                  uint32_t u) override {
        return real_.GetDIBits(dc, b, s, l, bits, h, u);
    }
    int SetDIBitsToDevice(HDC dc, int32_t xd, int32_t yd, uint32_t w, uint32_t h, int32_t xs,
                          int32_t ys, uint32_t s, uint32_t l, const void* bits,
                          const BITMAPINFOHEADER* hd, uint32_t u) override {
        const int drawn = real_.SetDIBitsToDevice(dc, xd, yd, w, h, xs, ys, s, l, bits, hd, u);
        AfterFrame(++frames);
        return drawn;
    }
    uint32_t GetTickCount() override {
        // The first reading of a frame tick comes before anything is drawn.
        if (++tickReadings % 2 == 1 && exposedAfter != 0 && frames == exposedAfter)
            exposeRepainted = Screen() == RenderBackground(W, H);
        return real_.GetTickCount();
    }
    void SetCaption(const char* text) override {
        real_.SetCaption(text);
        if (frames <= 5) {
            const std::string shown = SDL_GetWindowTitle(TheWindow());
            EXPECT_EQ(shown, text);
            EXPECT_FALSE(shown.empty());
            EXPECT_EQ(shown.find_first_not_of("0123456789"), std::string::npos) << shown;
        }
    }
    void Unload() override {
        ++unloads;
        real_.Unload();
    }
    void Show() override {
        EXPECT_STREQ(SDL_GetWindowTitle(TheWindow()), "Ondel");
        EXPECT_EQ(form->State().SrcPixels, RenderBackground(W, H)) << "the capture";
        real_.Show();
        const Uint32 flags = SDL_GetWindowFlags(TheWindow());
        EXPECT_TRUE(flags & SDL_WINDOW_SHOWN);
        EXPECT_TRUE(flags & SDL_WINDOW_SKIP_TASKBAR);
        EXPECT_FALSE(flags & SDL_WINDOW_RESIZABLE);
        shownWithBackground = Screen() == RenderBackground(W, H);
    }
    bool HasWindow() const override { return real_.HasWindow(); }
    uint64_t Now() override { return real_.Now(); }
    FormEvent WaitEvent(uint64_t deadline) override { return real_.WaitEvent(deadline); }

private:
    void AfterFrame(int frame) {
        const RippleState& s = form->State();
        if (frame == 1) {
            // Input that must change nothing: no two left presses pair up,
            // nor with the double-click that ends the run.
            Push(Press(SDL_BUTTON_LEFT, 10, 10));
            Push(Press(SDL_BUTTON_RIGHT, 10, 10));
            Push(Press(SDL_BUTTON_LEFT, 10, 10));
            Push(Press(SDL_BUTTON_LEFT, 300, 300));
            SDL_Event key{};
            key.type = SDL_KEYDOWN;
            key.key.keysym.sym = SDLK_ESCAPE;
            EXPECT_EQ(SDL_PushEvent(&key), 0) << "a key is queued";
        }
        if (frame <= 5) {
            EXPECT_EQ(Screen(), s.OutPixels) << "frame " << frame;
        }
        // Once ripples show, an expose must bring back the plain background.
        if (exposedAfter == 0 && frame <= 5 && s.OutPixels != s.SrcPixels) {
            exposedAfter = frame;
            Push(WindowEvent(SDL_WINDOWEVENT_EXPOSED));
        }
        if (frame == 6) newsAt6 = testing::Allocations(), sdlAllocsAt6 = SDL_GetNumAllocations();
        if (frame == endAt_) {
            newsAtEnd = testing::Allocations(), sdlAllocsAtEnd = SDL_GetNumAllocations();
            Push(end_);
            if (end_.type == SDL_MOUSEBUTTONDOWN) Push(end_);  // a double-click
        }
    }

    SdlWindowSystem& real_;
    int endAt_;
    SDL_Event end_;
    int tickReadings = 0;
};

TEST_F(Headless, RunsTheWholeProgramUntilADoubleClick) {
    SdlWindowSystem real(kFrmOndel);
    Probe probe(real, 10, Press(SDL_BUTTON_LEFT));
    FrmOndel form(probe);
    probe.form = &form;
    RunWindow(probe, form, kFrmOndel);

    EXPECT_TRUE(probe.loadedHidden);
    EXPECT_TRUE(probe.shownWithBackground);
    EXPECT_EQ(probe.frames, 10) << "no frame after the double-click";
    EXPECT_EQ(probe.unloads, 1);
    EXPECT_FALSE(real.HasWindow());
    ASSERT_NE(probe.exposedAfter, 0) << "no ripples in frames 1 to 5";
    EXPECT_TRUE(probe.exposeRepainted);
    EXPECT_EQ(probe.newsAtEnd, probe.newsAt6) << "frames allocate";
    EXPECT_EQ(probe.sdlAllocsAtEnd, probe.sdlAllocsAt6) << "frames leave SDL allocations behind";
}

TEST_F(Headless, CloseRequestAndQuitEventEndTheProgram) {
    for (const Uint32 type : {Uint32{SDL_WINDOWEVENT}, Uint32{SDL_QUIT}}) {
        SdlWindowSystem real(kFrmOndel);
        SDL_Event end{};
        if (type == SDL_WINDOWEVENT) end = WindowEvent(SDL_WINDOWEVENT_CLOSE);
        else end.type = SDL_QUIT;  // as on SIGINT or SIGTERM
        Probe probe(real, 2, end);
        FrmOndel form(probe);
        probe.form = &form;
        RunWindow(probe, form, kFrmOndel);
        EXPECT_EQ(probe.frames, 2) << type;
        EXPECT_EQ(probe.unloads, 0) << "closed by the window system itself";
        EXPECT_FALSE(real.HasWindow());
    }
}

// Two left presses make a double-click when close in time and place, with
// no other button pressed in between.
TEST_F(Headless, DoubleClickIsTwoLeftPressesCloseInTimeAndPlace) {
    SdlWindowSystem ws(kFrmOndel);
    const struct {
        const char* name;
        std::vector<SDL_Event> presses;
        Uint32 pauseBeforeLast;  // milliseconds
        FormEvent last;
    } cases[] = {
        {"same place", {Press(SDL_BUTTON_LEFT), Press(SDL_BUTTON_LEFT)}, 0, FormEvent::DblClick},
        {"within the radius", {Press(SDL_BUTTON_LEFT, 100, 100), Press(SDL_BUTTON_LEFT, 132, 68)}, 0,
         FormEvent::DblClick},
        {"beyond the radius", {Press(SDL_BUTTON_LEFT, 100, 100), Press(SDL_BUTTON_LEFT, 133, 100)}, 0,
         FormEvent::None},
        {"right button between", {Press(SDL_BUTTON_LEFT), Press(SDL_BUTTON_RIGHT), Press(SDL_BUTTON_LEFT)}, 0,
         FormEvent::None},
        {"right button twice", {Press(SDL_BUTTON_RIGHT), Press(SDL_BUTTON_RIGHT)}, 0, FormEvent::None},
        {"too slow", {Press(SDL_BUTTON_LEFT), Press(SDL_BUTTON_LEFT)}, 600, FormEvent::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Push(Press(SDL_BUTTON_RIGHT));  // nothing pairs with the case before
        EXPECT_EQ(ws.WaitEvent(ws.Now()), FormEvent::None);
        for (size_t i = 0; i + 1 < c.presses.size(); ++i) {
            Push(c.presses[i]);
            EXPECT_EQ(ws.WaitEvent(ws.Now()), FormEvent::None);
        }
        SDL_Delay(c.pauseBeforeLast);
        Push(c.presses.back());
        EXPECT_EQ(ws.WaitEvent(ws.Now()), c.last);
    }
}

// Past its deadline the wait serves a bounded number of waiting events, so
// that a flood of them cannot hold back a due tick; before it, all of them.
TEST_F(Headless, EventsPastTheDeadlineAreBounded) {
    SdlWindowSystem ws(kFrmOndel);
    const auto flood = [] {
        for (int i = 0; i < 1000; ++i) Push(Press(SDL_BUTTON_RIGHT));
        Push(Press(SDL_BUTTON_LEFT));
        Push(Press(SDL_BUTTON_LEFT));
    };
    flood();
    int turns = 1;
    while (ws.WaitEvent(ws.Now()) == FormEvent::None && turns < 1000) ++turns;
    EXPECT_GT(turns, 10) << "served all at once";
    EXPECT_LT(turns, 1000) << "the double-click never came";

    flood();
    EXPECT_EQ(ws.WaitEvent(ws.Now() + 60000), FormEvent::DblClick);
}

// SDL's queue keeps only the events the wait serves: the rest are dropped as
// they come, however many, and leave room for those that matter.
TEST_F(Headless, EventsNotServedAreDroppedAsTheyCome) {
    SdlWindowSystem ws(kFrmOndel);
    const auto event = [](Uint32 type) {
        SDL_Event e{};
        e.type = type;
        return e;
    };
    const struct {
        const char* name;
        SDL_Event e;
        bool queued;
    } cases[] = {
        {"crossing in", WindowEvent(SDL_WINDOWEVENT_ENTER), false},
        {"crossing out", WindowEvent(SDL_WINDOWEVENT_LEAVE), false},
        {"moved", WindowEvent(SDL_WINDOWEVENT_MOVED), false},
        {"focus", WindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED), false},
        {"motion", event(SDL_MOUSEMOTION), false},
        {"key", event(SDL_KEYDOWN), false},
        {"another program's", event(SDL_USEREVENT), false},
        {"expose", WindowEvent(SDL_WINDOWEVENT_EXPOSED), true},
        {"close request", WindowEvent(SDL_WINDOWEVENT_CLOSE), true},
        {"quit", event(SDL_QUIT), true},
        {"press", Press(SDL_BUTTON_RIGHT), true},
    };
    for (const auto& c : cases) {
        SDL_Event e = c.e;
        EXPECT_EQ(SDL_PushEvent(&e), c.queued ? 1 : 0) << c.name;
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    // More than SDL's queue holds (65535), of the kind a pointer sweeping
    // over the window makes; then the double-click still comes through.
    for (int i = 0; i < 100000; ++i) {
        SDL_Event e = WindowEvent(i % 2 ? SDL_WINDOWEVENT_ENTER : SDL_WINDOWEVENT_LEAVE);
        SDL_PushEvent(&e);
    }
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 0);
    Push(Press(SDL_BUTTON_LEFT));
    Push(Press(SDL_BUTTON_LEFT));
    EXPECT_EQ(ws.WaitEvent(ws.Now() + 1000), FormEvent::DblClick);
}

BITMAPINFOHEADER Header32(int32_t w, int32_t h) {
    BITMAPINFOHEADER b;
    b.biSize = 40;
    b.biWidth = w;
    b.biHeight = h;
    b.biPlanes = 1;
    b.biBitCount = 32;
    b.biCompression = BI_RGB;
    return b;
}

TEST_F(Headless, DrawingCallsMoveBottomUpBitmapsAndClipThem) {
    SdlWindowSystem ws(kFrmOndel);
    HDC dc = ws.hDC();
    // A 3 x 2 bitmap, bottom row first.
    const std::vector<int32_t> bits{1, 2, 3, 4, 5, 6};
    const BITMAPINFOHEADER header = Header32(3, 2);
    struct Pixel { int32_t x, yFromTop, value; };
    const struct Case {
        const char* name;
        int32_t xDest, yDest;
        uint32_t w, h;
        int32_t xSrc, ySrc;
        int rows;
        std::vector<Pixel> shown;
    } cases[] = {
        {"whole", 10, 20, 3, 2, 0, 0, 2, {{10, 20, 4}, {12, 20, 6}, {10, 21, 1}, {12, 21, 3}, {13, 21, 0}}},
        {"top right 2 x 1", 0, 0, 2, 1, 1, 1, 1, {{0, 0, 5}, {1, 0, 6}, {2, 0, 0}, {0, 1, 0}}},
        {"clipped at the corner", W - 1, H - 1, 3, 2, 0, 0, 1, {{W - 1, H - 1, 4}, {W - 2, H - 1, 0}}},
        {"clipped at the origin", -1, -1, 3, 2, 0, 0, 1, {{0, 0, 2}, {1, 0, 3}, {2, 0, 0}}},
    };
    for (const Case& c : cases) {
        SDL_Surface* surface = SDL_GetWindowSurface(TheWindow());
        SDL_FillRect(surface, nullptr, 0);
        EXPECT_EQ(ws.SetDIBitsToDevice(dc, c.xDest, c.yDest, c.w, c.h, c.xSrc, c.ySrc, 0, 2,
                                       bits.data(), &header, DIB_RGB_COLORS),
                  c.rows)
            << c.name;
        const std::vector<int32_t> screen = Screen();
        for (const Pixel& p : c.shown)
            EXPECT_EQ(screen[static_cast<size_t>((H - 1 - p.yFromTop) * W + p.x)], p.value)
                << c.name << " at " << p.x << "," << p.yFromTop;
    }

    // What this window system does not do draws nothing.
    BITMAPINFOHEADER topDown = header, paletted = header;
    topDown.biHeight = -2;
    paletted.biBitCount = 8;
    SDL_FillRect(SDL_GetWindowSurface(TheWindow()), nullptr, 0);
    EXPECT_EQ(ws.SetDIBitsToDevice(dc, 0, 0, 3, 2, 0, 0, 0, 2, bits.data(), &topDown, DIB_RGB_COLORS), 0);
    EXPECT_EQ(ws.SetDIBitsToDevice(dc, 0, 0, 3, 2, 0, 0, 0, 2, bits.data(), &paletted, DIB_RGB_COLORS), 0);
    EXPECT_EQ(ws.SetDIBitsToDevice(dc, 0, 0, 3, 2, 0, 0, 1, 1, bits.data(), &header, DIB_RGB_COLORS), 0);
    EXPECT_EQ(Screen(), std::vector<int32_t>(static_cast<size_t>(W * H), 0));

    // GetDIBits reads the persistent image, whole or in a band of scan lines.
    const std::vector<int32_t> background = RenderBackground(W, H);
    const BITMAPINFOHEADER window = Header32(W, H);
    std::unique_ptr<PersistentImage> image = ws.Image();
    std::vector<int32_t> captured(background.size());
    EXPECT_EQ(ws.GetDIBits(dc, image->Handle(), 0, H, captured.data(), &window, DIB_RGB_COLORS), H);
    EXPECT_EQ(captured, background);
    std::vector<int32_t> band(static_cast<size_t>(3 * W), -1);
    EXPECT_EQ(ws.GetDIBits(dc, image->Handle(), H - 2, 3, band.data(), &window, DIB_RGB_COLORS), 2);
    EXPECT_TRUE(std::equal(band.begin(), band.begin() + 2 * W, background.end() - 2 * W));
    EXPECT_EQ(band.back(), -1);
    EXPECT_EQ(ws.GetDIBits(dc, image->Handle(), 0, H, captured.data(), &header, DIB_RGB_COLORS), 0);
}

}  // namespace
}  // namespace ondel
