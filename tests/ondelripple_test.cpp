// The GStreamer element ondelripple, loaded from the plugin as built and
// driven through GstHarness: its frames against StreamRipples' own run over
// the same frames, every pixel layout, odd sizes and padded strides,
// flushes, seeks, resets, new caps, changed and controlled properties,
// drops from a sink's pointer, a long live run, upstreams that send what
// the element cannot take, and the example its description gives.
#include <gst/check/gstharness.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>
#include <gst/video/navigation.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "animation/background.h"
#include "animation/frame_hash.h"
#include "animation/settings.h"
#include "animation/stream.h"
#include "address_space.h"
#include "surface_rules.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes the program holds (GCC ships
// no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ondel {
namespace {

// GStreamer with only the plugins these tests use: ours from the build
// folder, and the core elements and videotestsrc from the system, in a
// registry of the build's own. Plugins are scanned in this process, so that
// a sanitized build loads its sanitized plugin.
class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_setenv("GST_PLUGIN_PATH_1_0", ONDEL_GST_PLUGIN_DIR, TRUE);
        g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
        g_setenv("GST_REGISTRY_1_0", ONDEL_GST_REGISTRY, TRUE);
        g_setenv("GST_REGISTRY_FORK", "no", TRUE);
        gst_init(nullptr, nullptr);
        for (const char* name : {"coreelements", "videotestsrc", "videoconvertscale"}) {
            const std::string path = std::string(ONDEL_GST_SYSTEM_PLUGINS) + "/libgst" + name + ".so";
            GError* error = nullptr;
            GstPlugin* plugin = gst_plugin_load_file(path.c_str(), &error);
            ASSERT_NE(plugin, nullptr) << path << ": " << (error ? error->message : "");
            gst_object_unref(plugin);
        }
        GstPlugin* ours = gst_registry_find_plugin(gst_registry_get(), "ondel");
        ASSERT_NE(ours, nullptr) << "the plugin is not in " ONDEL_GST_PLUGIN_DIR;
        EXPECT_EQ(std::string(gst_plugin_get_filename(ours)), ONDEL_GST_PLUGIN_DIR "/libgstondel.so");
        EXPECT_EQ(std::string(gst_plugin_get_origin(ours)), ONDEL_HOMEPAGE);
        gst_object_unref(ours);
    }
    void TearDown() override { gst_deinit(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

using Bytes = std::vector<uint8_t>;

// Where blue, green, red and the colourless byte sit in a format's pixel.
struct Layout {
    const char* format;
    int b, g, r, x;
};
constexpr std::array<Layout, 8> kLayouts{{
    {"BGRx", 0, 1, 2, 3},
    {"BGRA", 0, 1, 2, 3},
    {"RGBx", 2, 1, 0, 3},
    {"RGBA", 2, 1, 0, 3},
    {"xRGB", 3, 2, 1, 0},
    {"ARGB", 3, 2, 1, 0},
    {"xBGR", 1, 2, 3, 0},
    {"ABGR", 1, 2, 3, 0},
}};
constexpr const Layout& kBGRx = kLayouts[0];

// Frame k of a moving picture, W x H pixels of B, G, R, x, top row first:
// colour gradients with a bright square that moves 5 pixels a frame, so
// that motion makes drops, and noise in the colourless byte, which motion
// must ignore.
Bytes Picture(int32_t w, int32_t h, int k) {
    Bytes p(4 * static_cast<size_t>(w) * static_cast<size_t>(h));
    const int32_t side = std::max(2, std::min(w, h) / 3);
    const int32_t x0 = (5 * k) % std::max(1, w - side + 1), y0 = (3 * k) % std::max(1, h - side + 1);
    uint32_t noise = 2463534242u + static_cast<uint32_t>(k);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* px = &p[4 * (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x))];
            const bool square = x >= x0 && x < x0 + side && y >= y0 && y < y0 + side;
            px[0] = static_cast<uint8_t>(square ? 250 : 40 + 3 * x);
            px[1] = static_cast<uint8_t>(square ? 240 : 60 + 2 * y);
            px[2] = static_cast<uint8_t>(square ? 230 : 20 + x + y);
            noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
            px[3] = static_cast<uint8_t>(noise);
        }
    }
    return p;
}

GstClockTime FrameTime(int k, int fps = 30) {
    return gst_util_uint64_scale(static_cast<guint64>(k), GST_SECOND, static_cast<guint64>(fps));
}

std::string Caps(const Layout& layout, int32_t w, int32_t h, int fps = 30) {
    return "video/x-raw,format=" + std::string(layout.format) + ",width=" + std::to_string(w) +
           ",height=" + std::to_string(h) + ",framerate=" + std::to_string(fps) + "/1";
}

// A buffer holding `picture` (B, G, R, x) in `layout`, rows `stride` bytes
// apart (a video meta says so when they are padded; the padding is filled
// with a pattern of its own).
GstBuffer* MakeBuffer(const Bytes& picture, int32_t w, int32_t h, const Layout& layout, int32_t stride,
                      GstClockTime pts) {
    const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(h);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    std::memset(map.data, 0xA5, size);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* from =
                &picture[4 * (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x))];
            uint8_t* to = map.data + static_cast<size_t>(y) * static_cast<size_t>(stride) + 4 * static_cast<size_t>(x);
            to[layout.b] = from[0], to[layout.g] = from[1], to[layout.r] = from[2], to[layout.x] = from[3];
        }
    }
    gst_buffer_unmap(buffer, &map);
    if (stride != 4 * w) {
        gsize offset[GST_VIDEO_MAX_PLANES] = {0};
        gint strides[GST_VIDEO_MAX_PLANES] = {stride};
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, gst_video_format_from_string(layout.format),
                                       static_cast<guint>(w), static_cast<guint>(h), 1, offset, strides);
    }
    GST_BUFFER_PTS(buffer) = pts;
    return buffer;
}

// The pixels of an output buffer back as B, G, R, x, top row first; its
// row stride in `stride`.
Bytes ReadBuffer(GstBuffer* buffer, int32_t w, int32_t h, const Layout& layout, int* stride = nullptr) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, gst_video_format_from_string(layout.format), static_cast<guint>(w),
                              static_cast<guint>(h));
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        ADD_FAILURE() << "an output buffer that does not hold a " << w << "x" << h << " frame";
        return {};
    }
    const int rowStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    if (stride) *stride = rowStride;
    const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    Bytes p(4 * static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* from =
                data + static_cast<size_t>(y) * static_cast<size_t>(rowStride) + 4 * static_cast<size_t>(x);
            uint8_t* to = &p[4 * (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x))];
            to[0] = from[layout.b], to[1] = from[layout.g], to[2] = from[layout.r], to[3] = from[layout.x];
        }
    }
    gst_video_frame_unmap(&frame);
    return p;
}

// StreamRipples' own run over B, G, R, x frames, top row first.
class Reference {
public:
    Reference(int32_t w, int32_t h, uint64_t seed, DropsFrom from, std::optional<DropRule> rule = std::nullopt)
        : w_(w),
          h_(h),
          water_(StreamSettings{w, h, seed, 1, rule, from, 3}),
          out_(4 * static_cast<size_t>(w) * static_cast<size_t>(h)) {}

    const Bytes& Step(const Bytes& picture, GstClockTime runningTime) {
        water_.Step({picture.data(), w_, h_, 4 * ptrdiff_t{w_}, RowOrder::TopFirst},
                    {out_.data(), w_, h_, 4 * ptrdiff_t{w_}, RowOrder::TopFirst},
                    static_cast<StreamPace::Micros>(runningTime / GST_USECOND));
        return out_;
    }

    void DropAt(int32_t x, int32_t y) { water_.DropAt(x, y); }

private:
    int32_t w_, h_;
    StreamRipples water_;
    Bytes out_;
};

// A harness around one ondelripple with its properties set from strings,
// and a bus to read what it posts.
class Element {
public:
    explicit Element(std::initializer_list<std::pair<const char*, const char*>> properties = {})
        : Element(std::span(properties.begin(), properties.size())) {}
    explicit Element(std::span<const std::pair<const char*, const char*>> properties)
        : h_(gst_harness_new("ondelripple")), bus_(gst_bus_new()) {
        for (const auto& [name, value] : properties) gst_util_set_object_arg(G_OBJECT(h_->element), name, value);
        gst_element_set_bus(h_->element, bus_);
    }
    ~Element() {
        gst_harness_teardown(h_);
        gst_object_unref(bus_);
    }
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    GstHarness* operator->() const { return h_; }
    GstHarness* Harness() const { return h_; }

    // Pushes a frame and returns the frame it gives, as B, G, R, x.
    Bytes Push(const Bytes& picture, int32_t w, int32_t h, GstClockTime pts, const Layout& layout = kBGRx,
               int32_t stride = 0, int* outStride = nullptr) {
        const GstFlowReturn flow =
            gst_harness_push(h_, MakeBuffer(picture, w, h, layout, stride ? stride : 4 * w, pts));
        if (flow != GST_FLOW_OK) {
            ADD_FAILURE() << "push: " << gst_flow_get_name(flow) << "; " << Errors();
            return {};
        }
        GstBuffer* out = gst_harness_try_pull(h_);
        if (!out) {
            ADD_FAILURE() << "the element held the frame back";
            return {};
        }
        Bytes pixels = ReadBuffer(out, w, h, layout, outStride);
        gst_buffer_unref(out);
        return pixels;
    }

    // The texts of the messages of a kind posted so far, one a line.
    std::string Errors() { return Texts(GST_MESSAGE_ERROR); }
    std::string Infos() { return Texts(GST_MESSAGE_INFO); }

private:
    std::string Texts(GstMessageType type) {
        std::string texts;
        while (GstMessage* message = gst_bus_pop_filtered(bus_, type)) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            if (type == GST_MESSAGE_ERROR) {
                gst_message_parse_error(message, &error, &debug);
            } else {
                gst_message_parse_info(message, &error, &debug);
            }
            texts += std::string(error->message) + "\n";
            g_error_free(error);
            g_free(debug);
            gst_message_unref(message);
        }
        return texts;
    }

    GstHarness* h_;
    GstBus* bus_;
};

// Answers the element's allocation query with a pool whose frames have
// `padding` pixels right of each row and rows above the frame, as a sink
// that wants aligned rows does.
void OfferPaddedPool(GstHarness* h, const std::string& caps, guint padding) {
    auto answer = +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
        if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
        GstCaps* offered = nullptr;
        gst_query_parse_allocation(query, &offered, nullptr);
        GstVideoInfo vinfo;
        gst_video_info_from_caps(&vinfo, offered);
        GstVideoAlignment align;
        gst_video_alignment_reset(&align);
        align.padding_right = GPOINTER_TO_UINT(data);
        align.padding_top = 2;
        GstBufferPool* pool = gst_video_buffer_pool_new();
        GstStructure* config = gst_buffer_pool_get_config(pool);
        gst_video_info_align(&vinfo, &align);
        gst_buffer_pool_config_set_params(config, offered, static_cast<guint>(vinfo.size), 2, 0);
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
        gst_buffer_pool_config_set_video_alignment(config, &align);
        gst_buffer_pool_set_config(pool, config);
        gst_query_add_allocation_pool(query, pool, static_cast<guint>(vinfo.size), 2, 0);
        gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
        gst_object_unref(pool);
        return GST_PAD_PROBE_HANDLED;
    };
    gst_pad_add_probe(h->sinkpad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answer, GUINT_TO_POINTER(padding), nullptr);
    gst_harness_set_src_caps_str(h, caps.c_str());
}

TEST(OndelRipple, FramesEqualStreamRipplesOwnRunOverTheSameFrames) {
    const struct {
        int32_t w, h;
        const char *from, *drops, *threads;
        int32_t inPadding;   // bytes after each input row
        guint outPadding;    // pixels after each output row
        GstClockTime start;  // of the segment: frames are timed from it,
        int rate;            // at this speed
    } cases[] = {
        {97, 61, "both", "auto", "0", 36, 7, 0, 1},
        {97, 61, "motion", "design", "3", 4, 0, 10 * GST_SECOND, 1},
        {320, 240, "rain", "steady", "1", 0, 0, 0, 1},
        {640, 400, "both", "auto", "2", 0, 16, 3 * GST_SECOND, 2},  // width + height above 999: steady
        {1, 1, "both", "auto", "0", 0, 0, 0, 1},
        {5, 3, "rain", "design", "2", 12, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.from + " " + c.drops + " threads " +
                     c.threads);
        Element element({{"seed", "7"}, {"drops-from", c.from}, {"drops", c.drops}, {"threads", c.threads}});
        const std::string caps = Caps(kBGRx, c.w, c.h);
        if (c.outPadding) {
            OfferPaddedPool(element.Harness(), caps, c.outPadding);
        } else {
            gst_harness_set_src_caps_str(element.Harness(), caps.c_str());
        }
        if (c.start || c.rate != 1) {
            GstSegment segment;
            gst_segment_init(&segment, GST_FORMAT_TIME);
            segment.start = segment.time = c.start;
            segment.rate = c.rate;
            ASSERT_TRUE(gst_harness_push_event(element.Harness(), gst_event_new_segment(&segment)));
        }
        const DropsFrom from = std::string(c.from) == "rain"     ? DropsFrom::Rain
                               : std::string(c.from) == "motion" ? DropsFrom::Motion
                                                                 : DropsFrom::Both;
        const std::optional<DropRule> rule = std::string(c.drops) == "design"   ? std::optional(DropRule::Design)
                                             : std::string(c.drops) == "steady" ? std::optional(DropRule::Steady)
                                                                                : std::nullopt;
        Reference reference(c.w, c.h, 7, from, rule);
        bool moved = false;
        for (int k = 0; k < 24; ++k) {
            const Bytes picture = Picture(c.w, c.h, k);
            int stride = 0;
            const Bytes out =
                element.Push(picture, c.w, c.h, c.start + FrameTime(k), kBGRx, 4 * c.w + c.inPadding, &stride);
            ASSERT_EQ(out, reference.Step(picture, FrameTime(k) / static_cast<GstClockTime>(c.rate))) << "frame " << k;
            if (c.outPadding) {
                ASSERT_EQ(stride, 4 * (c.w + static_cast<int32_t>(c.outPadding))) << "the pool's rows";
            }
            moved = moved || out != picture;
        }
        if (c.w * c.h >= 100) {
            EXPECT_TRUE(moved) << "the water never moved the picture";
        }
        EXPECT_EQ(element.Errors(), "");
    }
}

// The same picture in every layout gives the same frames, each in its own
// layout; motion reads the colour bytes wherever they sit and ignores the
// colourless one, which carries noise here.
TEST(OndelRipple, EveryFormatGivesTheSamePixelsInItsOrder) {
    constexpr int32_t w = 97, h = 61;
    std::vector<Bytes> expected;
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.format);
        Element element({{"seed", "11"}, {"drops-from", "both"}});
        gst_harness_set_src_caps_str(element.Harness(), Caps(layout, w, h).c_str());
        for (int k = 0; k < 16; ++k) {
            const Bytes out = element.Push(Picture(w, h, k), w, h, FrameTime(k), layout);
            if (&layout == &kBGRx) {
                expected.push_back(out);
            } else {
                ASSERT_EQ(out, expected[static_cast<size_t>(k)]) << "frame " << k;
            }
        }
    }
}

// After a flush, the segment of a seek, or a reset, the frames are those of
// a fresh start: still water, the drop clock and the motion afresh, the
// same seed.
TEST(OndelRipple, AFlushOrASeekStartsTheWaterAfresh) {
    constexpr int32_t w = 97, h = 61;
    const std::string caps = Caps(kBGRx, w, h);
    auto run = [&](Element& element) {
        std::vector<Bytes> frames;
        for (int k = 0; k < 10; ++k) frames.push_back(element.Push(Picture(w, h, k), w, h, FrameTime(k)));
        return frames;
    };
    for (const char* how : {"flush", "seek", "reset", "nothing"}) {
        SCOPED_TRACE(how);
        Element element({{"seed", "5"}, {"drops-from", "both"}});
        gst_harness_set_src_caps_str(element.Harness(), caps.c_str());
        const std::vector<Bytes> first = run(element);
        const std::string what = how;
        if (what == "flush") {
            ASSERT_TRUE(gst_harness_push_event(element.Harness(), gst_event_new_flush_start()));
            ASSERT_TRUE(gst_harness_push_event(element.Harness(), gst_event_new_flush_stop(TRUE)));
        } else if (what == "seek") {
            ASSERT_TRUE(gst_harness_push_upstream_event(
                element.Harness(), gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_NONE, GST_SEEK_TYPE_SET, 0,
                                                      GST_SEEK_TYPE_NONE, -1)));
        } else if (what == "reset") {
            g_object_set(element->element, "reset", TRUE, nullptr);
        }
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        ASSERT_TRUE(gst_harness_push_event(element.Harness(), gst_event_new_segment(&segment)));
        if (what == "nothing") {
            // A new segment alone (the same times again) keeps the water.
            EXPECT_NE(run(element), first);
        } else {
            EXPECT_EQ(run(element), first);
        }
    }
}

// New caps of another size or layout set the water up afresh for it; the
// same caps again, or another frame rate, keep it.
TEST(OndelRipple, NewCapsResizeTheWater) {
    Element element({{"seed", "3"}, {"drops-from", "both"}});
    const struct {
        const Layout& layout;
        int32_t w, h;
        int fps;
        bool fresh;
    } steps[] = {
        {kBGRx, 97, 61, 30, true},        {kLayouts[3], 64, 48, 30, true},  // RGBA, smaller
        {kLayouts[3], 64, 48, 30, false},                                   // the same
        {kLayouts[3], 64, 48, 25, false},                                   // a new frame rate
        {kLayouts[6], 64, 48, 25, true},                                    // xBGR: the colourless byte moved
        {kBGRx, 200, 150, 25, true},
    };
    std::optional<Reference> reference;
    int k = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(Caps(step.layout, step.w, step.h, step.fps));
        gst_harness_set_src_caps_str(element.Harness(), Caps(step.layout, step.w, step.h, step.fps).c_str());
        if (step.fresh) reference.emplace(step.w, step.h, 3, DropsFrom::Both);
        for (int i = 0; i < 6; ++i, ++k) {
            const Bytes picture = Picture(step.w, step.h, k);
            ASSERT_EQ(element.Push(picture, step.w, step.h, FrameTime(k), step.layout),
                      reference->Step(picture, FrameTime(k)))
                << "frame " << k;
        }
    }
    EXPECT_EQ(element.Errors(), "");
}

// A property changed while frames flow takes effect at the next frame, with
// the water afresh.
TEST(OndelRipple, AChangedPropertyTakesEffectAtTheNextFrame) {
    constexpr int32_t w = 97, h = 61;
    Element element({{"seed", "9"}, {"drops-from", "rain"}});
    gst_harness_set_src_caps_str(element.Harness(), Caps(kBGRx, w, h).c_str());
    Reference rain(w, h, 9, DropsFrom::Rain);
    for (int k = 0; k < 5; ++k)
        ASSERT_EQ(element.Push(Picture(w, h, k), w, h, FrameTime(k)), rain.Step(Picture(w, h, k), FrameTime(k)));
    gst_util_set_object_arg(G_OBJECT(element->element), "drops-from", "motion");
    gst_util_set_object_arg(G_OBJECT(element->element), "seed", "10");
    Reference motion(w, h, 10, DropsFrom::Motion);
    for (int k = 5; k < 12; ++k)
        ASSERT_EQ(element.Push(Picture(w, h, k), w, h, FrameTime(k)), motion.Step(Picture(w, h, k), FrameTime(k)))
            << "frame " << k;
}

// Controlled properties follow their control sources by the buffers'
// stream time: here a segment from 10 s of running time whose stream time
// starts at 2 s, so that neither the timestamps nor the running time would
// give the same frames.
TEST(OndelRipple, ControlledPropertiesFollowTheStreamTime) {
    constexpr int32_t w = 97, h = 61;
    constexpr GstClockTime kStart = 10 * GST_SECOND, kStreamStart = 2 * GST_SECOND;
    // A control source's values run from 0 to 1: over an enum's values in
    // their order, false and true for a boolean.
    const double motion = 1.0 / static_cast<double>(DropsFromNames().size() - 1);
    const struct {
        const char* property;
        double from, to;  // the control source's values before and after the change
        DropsFrom before, after;
    } cases[] = {
        {"drops-from", 0, motion, DropsFrom::Rain, DropsFrom::Motion},  // new water for motion
        {"reset", 0, 1, DropsFrom::Both, DropsFrom::Both},              // still water again
    };
    constexpr int kChange = 12;  // the frame at 0.4 s of the segment
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        Element element({{"seed", "6"}, {"drops-from", std::string(NameOf(DropsFromNames(), c.before)).c_str()}});
        GstControlSource* source = gst_interpolation_control_source_new();
        g_object_set(source, "mode", GST_INTERPOLATION_MODE_NONE, nullptr);
        auto* values = GST_TIMED_VALUE_CONTROL_SOURCE(source);
        gst_timed_value_control_source_set(values, 0, c.from);
        gst_timed_value_control_source_set(values, kStreamStart + FrameTime(kChange), c.to);
        ASSERT_TRUE(gst_object_add_control_binding(
            GST_OBJECT(element->element),
            gst_direct_control_binding_new(GST_OBJECT(element->element), c.property, source)));
        gst_object_unref(source);

        gst_harness_set_src_caps_str(element.Harness(), Caps(kBGRx, w, h).c_str());
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        segment.start = kStart;
        segment.time = kStreamStart;
        ASSERT_TRUE(gst_harness_push_event(element.Harness(), gst_event_new_segment(&segment)));
        Reference before(w, h, 6, c.before);
        std::optional<Reference> after;
        for (int k = 0; k < 24; ++k) {
            if (k == kChange) after.emplace(w, h, 6, c.after);
            const Bytes picture = Picture(w, h, k);
            ASSERT_EQ(element.Push(picture, w, h, kStart + FrameTime(k)),
                      (after ? *after : before).Step(picture, FrameTime(k)))
                << "frame " << k;
        }
        if (std::string(c.property) == "drops-from") {
            gint from = -1;
            g_object_get(element->element, "drops-from", &from, nullptr);
            EXPECT_EQ(DropsFromNames()[static_cast<size_t>(from)].Value, c.after) << "the property reads back";
        }
        EXPECT_EQ(element.Errors(), "");
    }
}

// With pointer-drops on, a click, a drag with a button down or a touch in a
// video sink's window drops on the water where it lands, before the next
// frame: the navigation event's coordinates are the frame's pixels, y from
// the top. Moves without a button, places outside the frame, and every
// event with pointer-drops off leave the water alone. The events go on
// upstream.
TEST(OndelRipple, PointerEventsDropWhereTheyLand) {
    constexpr int32_t w = 97, h = 61;
    using Make = GstEvent* (*)();
    const auto none = GST_NAVIGATION_MODIFIER_NONE;
    const Make press = [] { return gst_navigation_event_new_mouse_button_press(1, 20.7, 30.2, none); };
    const Make move = [] { return gst_navigation_event_new_mouse_move(40, 12, none); };
    const Make release = [] { return gst_navigation_event_new_mouse_button_release(1, 41, 13, none); };
    const Make moveAfter = [] { return gst_navigation_event_new_mouse_move(60, 50, none); };
    const Make touch = [] { return gst_navigation_event_new_touch_down(0, 5, 6, 1, none); };
    const Make touchMove = [] { return gst_navigation_event_new_touch_motion(0, 7.5, 8, 1, none); };
    const Make corner = [] { return gst_navigation_event_new_mouse_button_press(1, 96.9, 60.9, none); };
    const Make left = [] { return gst_navigation_event_new_mouse_button_press(1, -0.5, 5, none); };
    const Make right = [] { return gst_navigation_event_new_mouse_button_press(1, 97, 5, none); };
    const Make below = [] { return gst_navigation_event_new_mouse_button_press(3, 5, 61, none); };
    const struct {
        const char* name;
        bool on;
        std::vector<Make> events;
        std::vector<std::pair<int32_t, int32_t>> drops;
    } cases[] = {
        {"a click", true, {press}, {{20, 30}}},
        {"a click with pointer-drops off", false, {press, move, touch}, {}},
        {"a drag, then a move with no button", true, {press, move, release, moveAfter}, {{20, 30}, {40, 12}}},
        {"a move with no button", true, {move}, {}},
        {"a touch and its motion", true, {touch, touchMove}, {{5, 6}, {7, 8}}},
        {"the last pixel, and places outside", true, {corner, left, right, below}, {{96, 60}}},
    };
    constexpr int kClick = 6;  // the events come before this frame
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Element element({{"seed", "3"}, {"pointer-drops", c.on ? "true" : "false"}});
        gst_harness_set_src_caps_str(element.Harness(), Caps(kBGRx, w, h).c_str());
        Reference reference(w, h, 3, DropsFrom::Rain), still(w, h, 3, DropsFrom::Rain);
        bool dropped = false;
        for (int k = 0; k < 12; ++k) {
            if (k == kClick) {
                for (Make make : c.events) {
                    while (GstEvent* before = gst_harness_try_pull_upstream_event(element.Harness()))
                        gst_event_unref(before);  // the harness's own, reconfigure and latency
                    gst_harness_push_upstream_event(element.Harness(), make());
                    GstEvent* upstream = gst_harness_try_pull_upstream_event(element.Harness());
                    ASSERT_NE(upstream, nullptr) << "the event stopped at the element";
                    EXPECT_EQ(GST_EVENT_TYPE(upstream), GST_EVENT_NAVIGATION);
                    gst_event_unref(upstream);
                }
                for (const auto& [x, y] : c.drops) reference.DropAt(x, y);
            }
            const Bytes picture = Picture(w, h, k);
            const Bytes& expected = reference.Step(picture, FrameTime(k));
            ASSERT_EQ(element.Push(picture, w, h, FrameTime(k)), expected) << "frame " << k;
            dropped = dropped || expected != still.Step(picture, FrameTime(k));
        }
        EXPECT_EQ(dropped, !c.drops.empty()) << "the drops show in the frames";
    }
}

// The description gst-inspect-1.0 shows ends with an example pipeline: it
// runs as it stands, with test frames in place of the camera and no window.
TEST(OndelRipple, TheExampleInItsDescriptionRuns) {
    GstElementFactory* factory = gst_element_factory_find("ondelripple");
    ASSERT_NE(factory, nullptr);
    std::string example = gst_element_factory_get_metadata(factory, "example");
    gst_object_unref(factory);
    const auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = example.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << example;
        example.replace(at, from.size(), to);
    };
    replace("gst-launch-1.0 v4l2src ", "videotestsrc num-buffers=5 pattern=ball ");
    replace(" autovideosink", " fakesink");
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch_full(example.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    ASSERT_NE(pipeline, nullptr) << example << ": " << error->message;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS) << example;
    gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// Without a seed one comes from the clock: posted in an info message, read
// back from the property, and the same frames again when set.
TEST(OndelRipple, ASeedFromTheClockIsPostedAndRepeatsTheRun) {
    constexpr int32_t w = 97, h = 61;
    auto run = [&](Element& element) {
        gst_harness_set_src_caps_str(element.Harness(), Caps(kBGRx, w, h).c_str());
        std::vector<Bytes> frames;
        for (int k = 0; k < 12; ++k) frames.push_back(element.Push(Picture(w, h, k), w, h, FrameTime(k)));
        return frames;
    };
    Element clock;
    gboolean fromClock = FALSE;
    g_object_get(clock->element, "seed-from-clock", &fromClock, nullptr);
    EXPECT_TRUE(fromClock);
    const std::vector<Bytes> frames = run(clock);
    guint64 seed = 0;
    g_object_get(clock->element, "seed", &seed, "seed-from-clock", &fromClock, nullptr);
    EXPECT_TRUE(fromClock) << "reading the seed in use keeps the clock's for the next run";
    const std::string s = std::to_string(seed);
    EXPECT_EQ(clock.Infos(), "seed " + s + " from the clock: seed=" + s + " repeats these drops\n");

    Element again({{"seed", s.c_str()}});
    g_object_get(again->element, "seed-from-clock", &fromClock, nullptr);
    EXPECT_FALSE(fromClock) << "a seed that is set is the one used";
    EXPECT_EQ(run(again), frames);
    EXPECT_EQ(again.Infos(), "") << "a seed that was set is not posted";
}

// The table every surface judges alike: the element takes the same sizes
// and seeds, the whole 64-bit range among them, and gives the tool's frames
// over the same picture, timed or not; the others it refuses in the core's
// words.
TEST(OndelRipple, JudgesTheSurfaceRulesAsEverySurface) {
    for (const testing::SurfaceRule& rule : testing::SurfaceRules()) {
        const int32_t w = rule.Width, h = rule.Height;
        const std::string seed = std::to_string(rule.Seed), scale = std::to_string(rule.Scale);
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " seed " + seed + " scale " + scale + " light " +
                     rule.Light);
        const std::vector<std::pair<const char*, const char*>> properties = {
            {"seed", seed.c_str()}, {"water-scale", scale.c_str()}, {"light", rule.Light}};
        const std::optional<int32_t> waterScale = rule.Scale ? std::optional(rule.Scale) : std::nullopt;
        if (!rule.Accepted) {
            Element element(properties);
            gst_harness_set_src_caps_str(element.Harness(), Caps(kBGRx, w, h).c_str());
            EXPECT_EQ(gst_harness_push(element.Harness(), gst_buffer_new_allocate(nullptr, 1000, nullptr)),
                      GST_FLOW_NOT_NEGOTIATED);
            // GStreamer's video library refuses frames of 2^30 bytes and more
            // (rows rounded up to 128 pixels) before any element sees them;
            // the element says why for the others.
            GstVideoInfo info;
            if (gst_video_info_set_format(&info, GST_VIDEO_FORMAT_BGRx, static_cast<guint>(w), static_cast<guint>(h))) {
                EXPECT_EQ(element.Errors(), WaterSizeProblem(w, h, waterScale) + "\n");
            }
            continue;
        }
        // The pattern laid out as the tool lays out a picture, as B, G, R, x
        // top row first; the engine's pixels are bottom row first.
        const std::vector<int32_t> background =
            ComposeBackground(DecodePicture(kBackgroundJpeg.Bytes()), w, h, kFrmOndel.BackColor);
        Bytes picture(4 * background.size());
        for (int32_t y = 0; y < h; ++y) {
            std::memcpy(&picture[4 * static_cast<size_t>(y) * static_cast<size_t>(w)],
                        &background[static_cast<size_t>(h - 1 - y) * static_cast<size_t>(w)], 4 * static_cast<size_t>(w));
        }
        for (bool timed : {true, false}) {
            SCOPED_TRACE(timed ? "timed 50 ms apart" : "untimed, at no frame rate");
            Element element(properties);
            gst_harness_set_src_caps_str(element.Harness(), (Caps(kBGRx, w, h, 0)).c_str());
            std::string lines;
            for (int64_t k = 0; k < rule.Frames; ++k) {
                const GstClockTime pts = timed ? static_cast<GstClockTime>(k) * 50 * GST_MSECOND : GST_CLOCK_TIME_NONE;
                const Bytes out = element.Push(picture, w, h, pts);
                ASSERT_EQ(out.size(), picture.size());
                const uint64_t hash = HashFrame({out.data(), w, h, 4 * ptrdiff_t{w}, RowOrder::TopFirst}, {2, 1, 0});
                char line[40];
                std::snprintf(line, sizeof line, "%lld %016llx\n", static_cast<long long>(k + 1),
                              static_cast<unsigned long long>(hash));
                lines += line;
            }
            EXPECT_EQ(lines, rule.Hashes);
        }
    }
}

// Buffers without a time follow the one before by their duration, else by
// the caps' frame interval.
TEST(OndelRipple, BuffersWithoutATimeFollowTheFrameRate) {
    constexpr int32_t w = 97, h = 61;
    for (bool durations : {false, true}) {
        SCOPED_TRACE(durations ? "with durations" : "with the caps' frame rate");
        Element element({{"seed", "4"}});
        gst_harness_set_src_caps_str(element.Harness(), Caps(kBGRx, w, h, durations ? 30 : 20).c_str());
        Reference reference(w, h, 4, DropsFrom::Rain);
        for (int k = 0; k < 12; ++k) {
            const Bytes picture = Picture(w, h, k);
            GstBuffer* buffer = MakeBuffer(picture, w, h, kBGRx, 4 * w, GST_CLOCK_TIME_NONE);
            if (durations) GST_BUFFER_DURATION(buffer) = 20 * GST_MSECOND;
            ASSERT_EQ(gst_harness_push(element.Harness(), buffer), GST_FLOW_OK);
            GstBuffer* out = gst_harness_pull(element.Harness());
            ASSERT_EQ(ReadBuffer(out, w, h, kBGRx),
                      reference.Step(picture, static_cast<GstClockTime>(k) * (durations ? 20 : 50) * GST_MSECOND))
                << "frame " << k;
            gst_buffer_unref(out);
        }
    }
}

// Bytes of the heap in use: the allocator's own count, which neither freed
// pages kept for reuse nor ASan's quarantine inflate.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A live source, frames of a moving ball timed by the clock, through the
// element for thousands of frames: every frame comes out, and the heap
// holds no more at the end than after the first few hundred.
TEST(OndelRipple, ALiveSourceRunsThousandsOfFramesInConstantMemory) {
    Element element({{"drops-from", "both"}, {"seed", "1"}});
    gst_harness_add_src_parse(element.Harness(),
                              "videotestsrc is-live=true pattern=ball ! "
                              "capsfilter caps=video/x-raw,format=BGRA,width=160,height=120,framerate=1000/1",
                              TRUE);
    constexpr int kFrames = 4000, kSettled = 500;
    size_t settled = 0;
    for (int k = 0; k < kFrames; ++k) {
        ASSERT_EQ(gst_harness_push_from_src(element.Harness()), GST_FLOW_OK)
            << "frame " << k << "; " << element.Errors();
        GstBuffer* out = gst_harness_try_pull(element.Harness());
        ASSERT_NE(out, nullptr) << "frame " << k << " held back";
        gst_buffer_unref(out);
        if (k == kSettled) settled = HeapInUse();
    }
    const size_t end = HeapInUse();
    EXPECT_LE(end, settled + 64 * 1024) << "the heap grew from " << settled << " to " << end << " bytes";
    EXPECT_EQ(element.Errors(), "");
}

// What the element cannot take ends the stream with one error that says
// why, and no frame.
TEST(OndelRipple, FramesItCannotTakeEndInAnElementError) {
    constexpr int32_t w = 97, h = 61;
    const Bytes picture = Picture(w, h, 0);
    const struct {
        const char* name;
        std::string caps;  // none when empty
        GstBuffer* (*buffer)(const Bytes&);
        GstFlowReturn flow;
        std::string error;
    } cases[] = {
        {"no caps", "", [](const Bytes& p) { return MakeBuffer(p, w, h, kBGRx, 4 * w, 0); }, GST_FLOW_NOT_NEGOTIATED,
         "a frame came before its format: upstream sent no caps\n"},
        {"a buffer too small", Caps(kBGRx, w, h),
         [](const Bytes&) { return gst_buffer_new_allocate(nullptr, 1000, nullptr); }, GST_FLOW_ERROR,
         "a buffer of 1000 bytes does not hold a 97x61 BGRx frame of 23668 bytes\n"},
        {"rows 390 bytes apart", Caps(kBGRx, w, h),
         [](const Bytes& p) { return MakeBuffer(p, w, h, kBGRx, 4 * w + 2, 0); }, GST_FLOW_ERROR,
         "cannot ripple this frame: StepFrame: the source frame has rows 390 bytes apart: at least 4 * width and a "
         "multiple of 4\n"},
        {"a size too large for the water", Caps(kBGRx, 30000, 20000),
         [](const Bytes&) { return gst_buffer_new_allocate(nullptr, 1000, nullptr); }, GST_FLOW_NOT_NEGOTIATED,
         "30000x20000 is too large for the water: width times height must stay below 536870912 pixels\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Element element;
        if (!c.caps.empty()) gst_harness_set_src_caps_str(element.Harness(), c.caps.c_str());
        EXPECT_EQ(gst_harness_push(element.Harness(), c.buffer(picture)), c.flow);
        EXPECT_EQ(gst_harness_try_pull(element.Harness()), nullptr);
        EXPECT_EQ(element.Errors(), c.error);
    }
}

// The address space this process takes, from /proc/self/status.
// Caps whose water would not fit in memory are refused before anything is
// made for them, in the core's words (animation/memory.h), as ondel-render
// refuses a run: here under an address-space limit 512 MiB above what the
// process takes, which 640 x 480 frames fit in and 16384 x 16384 frames (a
// frame of 1 GiB to read and one to write, and the heights of the water at
// its scale, 16) do not.
TEST(OndelRipple, CapsItCannotHoldInMemoryAreRefusedBeforeAnythingIsMade) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer maps its shadow memory as it goes, which an address-space limit breaks";
#endif
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_GT(testing::AddressSpaceInUse(), 0);
    const rlimit tight = testing::AddressSpaceRoom(saved, int64_t{512} << 20);
    const struct {
        int32_t w, h;
        const char* need;  // refused when not empty
    } cases[] = {
        {640, 480, ""},
        {16384, 16384, "2.0 GiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Element element({{"threads", "1"}});
        ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
        gst_harness_set_src_caps_str(element.Harness(), Caps(kBGRx, c.w, c.h).c_str());
        GstFlowReturn flow = GST_FLOW_OK;
        if (*c.need) flow = gst_harness_push(element.Harness(), gst_buffer_new_allocate(nullptr, 1000, nullptr));
        ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
        const std::string errors = element.Errors();
        if (!*c.need) {
            EXPECT_EQ(element.Push(Picture(c.w, c.h, 0), c.w, c.h, 0).size(), 4u * 640 * 480);
            EXPECT_EQ(errors, "");
            continue;
        }
        EXPECT_EQ(flow, GST_FLOW_NOT_NEGOTIATED);
        const std::string start = "water for 16384x16384 frames needs about " + std::string(c.need) +
                                  " of memory, more than the ";
        const std::string end = " that the address-space limit (ulimit -v) leaves\n";
        EXPECT_TRUE(errors.starts_with(start) && errors.ends_with(end)) << errors;
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one error";
    }
}

// Caps that are not four-byte RGB never reach the element: its pad refuses
// them, and upstream stops with not-negotiated, as for any element.
TEST(OndelRipple, AFormatItDoesNotTakeStopsThePipeline) {
    GError* error = nullptr;
    GstElement* pipeline =
        gst_parse_launch("videotestsrc num-buffers=3 ! capsfilter name=format ! ondelripple ! fakesink", &error);
    ASSERT_NE(pipeline, nullptr) << error->message;
    GstElement* format = gst_bin_get_by_name(GST_BIN(pipeline), "format");
    gst_util_set_object_arg(G_OBJECT(format), "caps", "video/x-raw,format=I420");
    gst_object_unref(format);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_ERROR);
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    EXPECT_NE(std::string(debug).find("not-negotiated"), std::string::npos) << debug;
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

}  // namespace
}  // namespace ondel
