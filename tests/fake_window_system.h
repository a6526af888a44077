// A window system in memory for driving the main window's handlers and the
// message loop: a virtual millisecond clock, a scripted event queue, a
// client area that keeps what is drawn, and a log of the calls made.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "shell/window_system.h"

namespace ondel::testing {

class FakeWindowSystem : public WindowSystem {
public:
    // A W x H client area whose persistent image is `background`, bottom row first.
    FakeWindowSystem(int32_t W, int32_t H, std::vector<int32_t> background)
        : width(W), height(H), image(std::move(background)), screen(image) {}

    std::vector<std::string> log;
    int32_t width, height;
    std::vector<int32_t> image;   // the persistent image
    std::vector<int32_t> screen;  // what the client area shows, bottom row first
    std::string caption = "Ondel";
    uint64_t now = 0;             // the virtual clock
    std::vector<uint32_t> ticks;  // GetTickCount readings to hand out first
    const void* capturedInto = nullptr;
    const void* drawnFrom = nullptr;

    struct Scripted {
        uint64_t at;
        enum { DblClick, Close } what;
    };
    std::deque<Scripted> events;  // in time order

    HDC dc() const { return reinterpret_cast<HDC>(0xDC); }
    HBITMAP bitmap() const { return reinterpret_cast<HBITMAP>(0xB1); }

    float ClientWidth() override { return Log("ClientWidth"), static_cast<float>(width); }
    float ClientHeight() override { return Log("ClientHeight"), static_cast<float>(height); }
    HDC hDC() override { return Log("hDC"), dc(); }

    std::unique_ptr<PersistentImage> Image() override {
        Log("Image");
        class Held final : public PersistentImage {
        public:
            explicit Held(FakeWindowSystem& ws) : ws_(ws) {}
            ~Held() override { ws_.Log("ReleaseImage"); }
            HBITMAP Handle() const override { return ws_.bitmap(); }

        private:
            FakeWindowSystem& ws_;
        };
        return std::make_unique<Held>(*this);
    }

    // The handlers only ever move whole W x H bitmaps; anything else is a fault.
    void ExpectWholeBitmap(const BITMAPINFOHEADER* h, uint32_t usage) {
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->biSize, 40u);
        EXPECT_EQ(h->biWidth, width);
        EXPECT_EQ(h->biHeight, height);  // positive: bottom row first
        EXPECT_EQ(h->biPlanes, 1);
        EXPECT_EQ(h->biBitCount, 32);
        EXPECT_EQ(h->biCompression, BI_RGB);
        EXPECT_EQ(usage, DIB_RGB_COLORS);
    }

    int GetDIBits(HDC d, HBITMAP b, uint32_t startScan, uint32_t lines, void* bits,
                  const BITMAPINFOHEADER* header, uint32_t usage) override {
        Log("GetDIBits");
        EXPECT_EQ(d, dc());
        EXPECT_EQ(b, bitmap());
        EXPECT_EQ(startScan, 0u);
        EXPECT_EQ(lines, static_cast<uint32_t>(height));
        ExpectWholeBitmap(header, usage);
        capturedInto = bits;
        std::memcpy(bits, image.data(), image.size() * 4);
        return height;
    }

    int SetDIBitsToDevice(HDC d, int32_t xDest, int32_t yDest, uint32_t w, uint32_t h,
                          int32_t xSrc, int32_t ySrc, uint32_t startScan, uint32_t lines,
                          const void* bits, const BITMAPINFOHEADER* header,
                          uint32_t usage) override {
        Log("SetDIBitsToDevice");
        EXPECT_EQ(d, dc());
        EXPECT_EQ(xDest, 0);
        EXPECT_EQ(yDest, 0);
        EXPECT_EQ(w, static_cast<uint32_t>(width));
        EXPECT_EQ(h, static_cast<uint32_t>(height));
        EXPECT_EQ(xSrc, 0);
        EXPECT_EQ(ySrc, 0);
        EXPECT_EQ(startScan, 0u);
        EXPECT_EQ(lines, static_cast<uint32_t>(height));
        ExpectWholeBitmap(header, usage);
        drawnFrom = bits;
        std::memcpy(screen.data(), bits, screen.size() * 4);
        return height;
    }

    uint32_t GetTickCount() override {
        Log("GetTickCount");
        if (ticks.empty()) return static_cast<uint32_t>(now);
        const uint32_t t = ticks.front();
        ticks.erase(ticks.begin());
        return t;
    }

    void SetCaption(const char* text) override {
        Log("SetCaption");
        caption = text;
    }

    void Unload() override {
        Log("Unload");
        ASSERT_TRUE(alive_) << "unloaded twice";
        alive_ = false;
    }

    void Show() override { Log("Show"); }
    bool HasWindow() const override { return alive_; }
    uint64_t Now() override { return now; }

    FormEvent WaitEvent(uint64_t deadline) override {
        if (!events.empty() && events.front().at <= deadline) {
            const Scripted e = events.front();
            events.pop_front();
            now = std::max(now, e.at);
            if (e.what == Scripted::DblClick) return FormEvent::DblClick;
            Unload();  // a close request: the window system closes the window itself
            return FormEvent::None;
        }
        if (events.empty() && deadline == UINT64_MAX) {
            ADD_FAILURE() << "waiting for ever";
            Unload();
        }
        now = std::max(now, deadline);
        return FormEvent::None;
    }

private:
    void Log(const char* call) { log.emplace_back(call); }
    bool alive_ = true;
};

}  // namespace ondel::testing
