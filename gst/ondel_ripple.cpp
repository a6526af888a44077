/**
 * SECTION:element-ondelripple
 * @title: ondelripple
 * @see_also: rippletv
 *
 * Shows the video through Ondel's animated water: drops fall on a height
 * field laid over each frame, their rings of waves spread and die away, and
 * every pixel is redrawn from a nearby place chosen by the slope of the
 * water. The drops come from a rain on the stream's clock (every 45 ms of
 * running time, whatever the frame rate), from where the picture moves, or
 * both, and where a video sink's window is clicked when `pointer-drops` is
 * on. The same seed over the same frames gives the same output, bit for
 * bit, as `ondel-render` and the web module give it.
 *
 * It takes the four-byte RGB layouts (`videoconvert` in front brings the
 * others), reads and writes each frame where GStreamer holds it, at its own
 * stride, steps the water on several threads and holds no frame back.
 *
 * ## Example launch lines
 * |[
 * gst-launch-1.0 videotestsrc ! ondelripple ! videoconvert ! autovideosink
 * ]| A moving test picture under the rain.
 * |[
 * gst-launch-1.0 v4l2src ! videoconvert ! ondelripple drops-from=both pointer-drops=true ! videoconvert ! autovideosink
 * ]| A webcam: drops where people move and where the window is clicked, as well as the rain.
 * |[
 * gst-launch-1.0 filesrc location=in.webm ! decodebin ! videoconvert ! ondelripple seed=7 ! videoconvert \
 *   ! vp8enc target-bitrate=8000000 deadline=1 cpu-used=4 ! webmmux ! filesink location=out.webm
 * ]| A video file into another, the same drops every time. At vp8enc's own
 * 256 kbit/s the rings blur away; 8 Mbit/s keeps them sharp at 1920x1080.
 */
#include "ondel_ripple.h"

#include <gst/video/navigation.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "animation/memory.h"
#include "animation/pace.h"
#include "animation/settings.h"
#include "animation/stream.h"
#include "animation/water.h"
#include "ondel/stepper.h"

GST_DEBUG_CATEGORY_STATIC(gst_ondel_ripple_debug);
#define GST_CAT_DEFAULT gst_ondel_ripple_debug

namespace {

using ondel::DropRule;
using ondel::DropsFrom;
using Micros = ondel::StreamPace::Micros;

// The threads that step a frame unless told: one per processor but one, at
// least one, so that the rest of the pipeline (a live source, a decoder, an
// encoder, a sink) keeps a processor to itself. On two processors one per
// processor fell behind a 1080p60 live source now and then when other work
// ran, where one thread kept up (doc/performance.md).
unsigned DefaultThreads() {
    return std::max(1u, ondel::ProcessorCount() - 1);
}

// What the properties ask for. Set from any thread, taken by the streaming
// thread when it sets the water up.
struct Settings {
    std::optional<uint64_t> Seed;  // else from the clock
    DropsFrom From = DropsFrom::Rain;
    std::optional<DropRule> Rule;  // else the automatic one
    std::optional<int32_t> WaterScale;  // else chosen for the size
    std::optional<bool> Light;          // else chosen for the scale
    unsigned Threads = DefaultThreads();
    bool operator==(const Settings&) const = default;
};

// Where a pointer asked for a drop, in the frame's pixels, y from the top,
// as a navigation event gives it (a sink maps its window's coordinates to
// the frame, and elements between scale them back).
struct Point {
    double X, Y;
};

// Clicks wait for the next frame; while none comes (paused) at most this
// many are kept, so that a flood of events from a sink holds no more
// memory: one for each of the drops a point drop takes in turn.
constexpr size_t kMaxWaitingPoints = ondel::kDropCount;

// The element's state besides GObject's.
struct Ripple {
    // Under the object lock: set from any thread (properties, events from
    // upstream and downstream), served by the streaming thread before its
    // next frame.
    Settings settings;
    bool changed = false;  // the settings changed since the water was set up
    std::optional<uint64_t> seedInUse;
    bool pointerDrops = false;
    bool pressed = false;                         // a mouse button is down: its moves drop too
    std::array<Point, kMaxWaitingPoints> points;  // drops asked for since the last frame,
    size_t pointCount = 0;                        // so many
    bool restart = false;                         // a flush, a seek's segment or a reset
    bool seeking = false;                         // a seek went upstream: its segment restarts

    // The streaming thread's: the water for the negotiated size and format.
    std::unique_ptr<ondel::StreamRipples> water;
    int32_t width = 0, height = 0;
    int colorless = 3;
    std::optional<uint64_t> clockSeed;                 // drawn once a run, kept when the water is set up anew
    GstClockTime frameDuration = GST_CLOCK_TIME_NONE;  // from the caps' frame rate
    std::optional<Micros> last;                        // the latest frame's stream time
    std::string failedCaps;                            // the latest caps the water could not be set up for,
    bool negotiationFailed = false;                    // said in an error: once is enough, however often they come
};

enum Property {
    kPropSeed = 1,
    kPropSeedFromClock,
    kPropDropsFrom,
    kPropDrops,
    kPropPointerDrops,
    kPropReset,
    kPropThreads,
    kPropWaterScale,
    kPropLight,
};

// A GEnum of a setting's names as the core gives them, each value its place
// in the table: nick the name, name the blurb. The names are string
// literals, so each view ends where its text does.
template <typename T>
GType RegisterNames(const char* typeName, std::span<const ondel::Named<T>> names) {
    auto* values = new GEnumValue[names.size() + 1]();  // registered types live as long as the process
    for (size_t i = 0; i < names.size(); ++i)
        values[i] = {static_cast<gint>(i), names[i].Blurb.data(), names[i].Name.data()};
    return g_enum_register_static(typeName, values);
}

GType DropsFromType() {
    static const GType type = RegisterNames("GstOndelRippleDropsFrom", ondel::DropsFromNames());
    return type;
}

GType DropsType() {
    static const GType type = RegisterNames("GstOndelRippleDrops", ondel::DropRuleNames());
    return type;
}

GType LightType() {
    static const GType type = RegisterNames("GstOndelRippleLight", ondel::LightNames());
    return type;
}

// A setting's value from its place in the core's table, and back.
template <typename T>
T ValueAt(std::span<const ondel::Named<T>> names, gint place) {
    return names[static_cast<size_t>(std::clamp<gint>(place, 0, static_cast<gint>(names.size()) - 1))].Value;
}
template <typename T>
gint PlaceOf(std::span<const ondel::Named<T>> names, const T& value) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i].Value == value) return static_cast<gint>(i);
    return 0;
}

// What the element needs for W x H frames at a water scale: the water's
// heights (it keeps no pixels of its own, stepping from GStreamer's
// buffers) and the two frames each step reads and writes, which must be
// there while it steps. The rest (the motion's blocks, the band edges of
// the threads) is a few bytes a row.
int64_t WaterNeed(int32_t W, int32_t H, int32_t scale) {
    return ondel::RippleStateBytes(W, H, ondel::PixelBuffers::None, scale) + 2 * (4 * int64_t{W} * H);
}

// The byte of a pixel that carries no colour, for the motion drops.
int Colorless(GstVideoFormat format) {
    switch (format) {
        case GST_VIDEO_FORMAT_xRGB:
        case GST_VIDEO_FORMAT_ARGB:
        case GST_VIDEO_FORMAT_xBGR:
        case GST_VIDEO_FORMAT_ABGR:
            return 0;
        default:  // BGRx, BGRA, RGBx, RGBA
            return 3;
    }
}

// Buffers without a time come by the core's rule for untimed frames: one
// frame after the one before, by their duration, else the caps' frame rate.
Micros StreamTime(Ripple& r, const GstSegment& segment, GstBuffer* buffer) {
    GstClockTime running = GST_CLOCK_TIME_NONE;
    if (segment.format == GST_FORMAT_TIME && GST_BUFFER_PTS_IS_VALID(buffer))
        running = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    Micros t = 0;
    if (GST_CLOCK_TIME_IS_VALID(running)) {
        t = static_cast<Micros>(running / GST_USECOND);
    } else if (r.last) {
        const auto micros = [](GstClockTime time) {
            return GST_CLOCK_TIME_IS_VALID(time) ? static_cast<Micros>(time / GST_USECOND) : Micros{0};
        };
        t = *r.last + ondel::UntimedFrameStep(micros(GST_BUFFER_DURATION(buffer)), micros(r.frameDuration));
    }
    r.last = t;
    return t;
}

// A drop at the pixel under the pointer; none outside the frame.
void DropAt(ondel::StreamRipples& water, const Point& p, int32_t width, int32_t height) {
    const double x = std::floor(p.X), y = std::floor(p.Y);
    if (x >= 0 && x < width && y >= 0 && y < height)  // NaN too fails
        water.DropAt(static_cast<int32_t>(x), static_cast<int32_t>(y));
}

}  // namespace

struct _GstOndelRipple {
    GstVideoFilter parent;
    Ripple* ripple;
};

G_DEFINE_TYPE(GstOndelRipple, gst_ondel_ripple, GST_TYPE_VIDEO_FILTER)
GST_ELEMENT_REGISTER_DEFINE(ondelripple, "ondelripple", GST_RANK_NONE, GST_TYPE_ONDEL_RIPPLE)

// Sets the water up afresh for the negotiated size and format with the
// settings as they are now, once the memory it takes is known to be there.
// A seed from the clock is posted, so that the run can be repeated. Returns
// why it cannot be, for the caller to post, or "".
static std::string gst_ondel_ripple_set_up_water(GstOndelRipple* self) {
    Ripple& r = *self->ripple;
    GST_OBJECT_LOCK(self);
    const Settings settings = r.settings;
    r.changed = false;
    r.restart = false;  // the new water is still
    GST_OBJECT_UNLOCK(self);
    ondel::StreamSettings stream;
    stream.Width = r.width;
    stream.Height = r.height;
    stream.Seed = settings.Seed ? settings.Seed : r.clockSeed;
    stream.Threads = settings.Threads;
    stream.Rule = settings.Rule;
    stream.From = settings.From;
    stream.WaterScale = settings.WaterScale;
    stream.Light = settings.Light;
    stream.Colorless = r.colorless;
    r.water.reset();  // its threads and memory go before the new ones come
    r.last.reset();
    const std::string water = "water for " + std::to_string(r.width) + "x" + std::to_string(r.height) + " frames";
    try {
        const unsigned threads = stream.Threads != 0 ? stream.Threads : ondel::ProcessorCount();
        const int32_t scale = ondel::ChooseWater(r.width, r.height, settings.WaterScale).Scale;
        ondel::CheckMemory(water, WaterNeed(r.width, r.height, scale), static_cast<int>(threads));
    } catch (const std::exception& e) {
        return e.what();
    }
    try {
        r.water = std::make_unique<ondel::StreamRipples>(stream);
    } catch (const std::exception& e) {
        return "cannot set the " + water + " up: " + e.what();
    }
    const uint64_t seed = r.water->Seed();
    GST_OBJECT_LOCK(self);
    r.seedInUse = seed;
    GST_OBJECT_UNLOCK(self);
    GST_INFO_OBJECT(self, "water for %dx%d frames, seed %" PRIu64 ", %s drops, water scale %d, light %s, %u threads",
                    r.width, r.height, seed,
                    std::string(ondel::NameOf(ondel::DropRuleNames(), std::optional(r.water->Rule()))).c_str(),
                    r.water->WaterScale(), r.water->Light() ? "on" : "off", settings.Threads);
    if (!stream.Seed) {
        r.clockSeed = seed;
        // The text for programs, the same as details for gst-launch-1.0, which shows only those.
        GST_ELEMENT_INFO(self, RESOURCE, SETTINGS,
                         ("seed %" PRIu64 " from the clock: seed=%" PRIu64 " repeats these drops", seed, seed),
                         ("seed %" PRIu64 " from the clock: seed=%" PRIu64 " repeats these drops", seed, seed));
    }
    return "";
}

static gboolean gst_ondel_ripple_set_info(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*,
                                          GstVideoInfo*) {
    auto* self = GST_ONDEL_RIPPLE(filter);
    Ripple& r = *self->ripple;
    const int32_t width = GST_VIDEO_INFO_WIDTH(in), height = GST_VIDEO_INFO_HEIGHT(in);
    const int colorless = Colorless(GST_VIDEO_INFO_FORMAT(in));
    r.frameDuration = GST_VIDEO_INFO_FPS_N(in) > 0
                          ? gst_util_uint64_scale_int(GST_SECOND, GST_VIDEO_INFO_FPS_D(in), GST_VIDEO_INFO_FPS_N(in))
                          : GST_CLOCK_TIME_NONE;
    // New caps of the same size and layout (a new frame rate, say) keep the water.
    if (r.water && width == r.width && height == r.height && colorless == r.colorless) return TRUE;
    // Caps it cannot hold are refused before anything is made for them: a
    // size the water does not take, or more memory than there is.
    GST_OBJECT_LOCK(self);
    const std::optional<int32_t> scale = r.settings.WaterScale;
    GST_OBJECT_UNLOCK(self);
    std::string problem = ondel::WaterSizeProblem(width, height, scale);
    if (problem.empty()) {
        r.width = width;
        r.height = height;
        r.colorless = colorless;
        problem = gst_ondel_ripple_set_up_water(self);
    }
    if (!problem.empty()) {
        if (!r.negotiationFailed) GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("%s", problem.c_str()), (nullptr));
        r.negotiationFailed = true;
        return FALSE;
    }
    return TRUE;
}

// A frame without caps, or too small for its caps, ends the stream with an
// error that says so, rather than GstBaseTransform's bare not-negotiated or
// the video filter's silence over a frame it could not map. (Caps that are
// not four-byte RGB never reach the element: its pad refuses them, and
// upstream's data flow stops with not-negotiated.)
static GstFlowReturn gst_ondel_ripple_submit_input_buffer(GstBaseTransform* trans, gboolean discont,
                                                          GstBuffer* input) {
    auto* self = GST_ONDEL_RIPPLE(trans);
    auto* filter = GST_VIDEO_FILTER(trans);
    Ripple& r = *self->ripple;
    if (!filter->negotiated) {
        if (!r.negotiationFailed) {
            r.negotiationFailed = true;
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("a frame came before its format: upstream sent no caps"),
                              (nullptr));
        }
        gst_buffer_unref(input);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &filter->in_info, input, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(
            self, STREAM, FORMAT,
            ("a buffer of %" G_GSIZE_FORMAT " bytes does not hold a %dx%d %s frame of %" G_GSIZE_FORMAT " bytes",
             gst_buffer_get_size(input), GST_VIDEO_INFO_WIDTH(&filter->in_info),
             GST_VIDEO_INFO_HEIGHT(&filter->in_info), GST_VIDEO_INFO_NAME(&filter->in_info),
             GST_VIDEO_INFO_SIZE(&filter->in_info)),
            (nullptr));
        gst_buffer_unref(input);
        return GST_FLOW_ERROR;
    }
    gst_video_frame_unmap(&frame);
    return GST_BASE_TRANSFORM_CLASS(gst_ondel_ripple_parent_class)->submit_input_buffer(trans, discont, input);
}

// Controlled properties take the values their control sources give at the
// buffer's stream time, as GStreamer's controllable elements do.
static void gst_ondel_ripple_before_transform(GstBaseTransform* trans, GstBuffer* buffer) {
    if (trans->segment.format != GST_FORMAT_TIME || !GST_BUFFER_PTS_IS_VALID(buffer)) return;
    const GstClockTime streamTime =
        gst_segment_to_stream_time(&trans->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (GST_CLOCK_TIME_IS_VALID(streamTime)) gst_object_sync_values(GST_OBJECT(trans), streamTime);
}

static GstFlowReturn gst_ondel_ripple_transform_frame(GstVideoFilter* filter, GstVideoFrame* in,
                                                      GstVideoFrame* out) {
    auto* self = GST_ONDEL_RIPPLE(filter);
    Ripple& r = *self->ripple;
    GST_OBJECT_LOCK(self);
    const bool changed = r.changed;
    GST_OBJECT_UNLOCK(self);
    if (changed || !r.water) {
        if (const std::string problem = gst_ondel_ripple_set_up_water(self); !problem.empty()) {
            GST_ELEMENT_ERROR(self, CORE, FAILED, ("%s", problem.c_str()), (nullptr));
            return GST_FLOW_ERROR;
        }
    }
    // What came from other threads since the last frame, taken at once.
    GST_OBJECT_LOCK(self);
    const bool restart = std::exchange(r.restart, false);
    std::array<Point, kMaxWaitingPoints> points;
    const size_t pointCount = std::exchange(r.pointCount, 0);
    std::copy_n(r.points.begin(), pointCount, points.begin());
    GST_OBJECT_UNLOCK(self);
    if (restart) {
        r.water->Restart();
        r.last.reset();
    }
    for (size_t i = 0; i < pointCount; ++i) DropAt(*r.water, points[i], r.width, r.height);
    const Micros t = StreamTime(r, GST_BASE_TRANSFORM(filter)->segment, in->buffer);
    const ondel::ConstFrameView source(GST_VIDEO_FRAME_PLANE_DATA(in, 0), GST_VIDEO_FRAME_WIDTH(in),
                                       GST_VIDEO_FRAME_HEIGHT(in), GST_VIDEO_FRAME_PLANE_STRIDE(in, 0),
                                       ondel::RowOrder::TopFirst);
    const ondel::FrameView frame{GST_VIDEO_FRAME_PLANE_DATA(out, 0), GST_VIDEO_FRAME_WIDTH(out),
                                 GST_VIDEO_FRAME_HEIGHT(out), GST_VIDEO_FRAME_PLANE_STRIDE(out, 0),
                                 ondel::RowOrder::TopFirst};
    try {
        r.water->Step(source, frame, t);
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("cannot ripple this frame: %s", e.what()), (nullptr));
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

static gboolean gst_ondel_ripple_sink_event(GstBaseTransform* trans, GstEvent* event) {
    auto* self = GST_ONDEL_RIPPLE(trans);
    Ripple& r = *self->ripple;
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_FLUSH_STOP:
            GST_OBJECT_LOCK(self);
            r.restart = true;
            GST_OBJECT_UNLOCK(self);
            break;
        case GST_EVENT_SEGMENT:
            GST_OBJECT_LOCK(self);
            if (std::exchange(r.seeking, false)) r.restart = true;
            GST_OBJECT_UNLOCK(self);
            break;
        case GST_EVENT_CAPS: {
            // Refused caps come again with every frame: a new error only for other caps.
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            gchar* text = gst_caps_to_string(caps);
            const std::string named = text;
            g_free(text);
            if (named != r.failedCaps) r.negotiationFailed = false;
            if (!GST_BASE_TRANSFORM_CLASS(gst_ondel_ripple_parent_class)->sink_event(trans, event)) {
                r.failedCaps = named;
                return FALSE;
            }
            r.failedCaps.clear();
            r.negotiationFailed = false;
            return TRUE;
        }
        default:
            break;
    }
    return GST_BASE_TRANSFORM_CLASS(gst_ondel_ripple_parent_class)->sink_event(trans, event);
}

// A click, a drag with a button down, or a touch in a video sink's window
// drops on the water there when pointer-drops is on. The event goes on
// upstream either way.
static void gst_ondel_ripple_pointer(GstOndelRipple* self, GstEvent* event) {
    Ripple& r = *self->ripple;
    double x = 0, y = 0;
    bool drop = false;
    GST_OBJECT_LOCK(self);
    switch (gst_navigation_event_get_type(event)) {
        case GST_NAVIGATION_EVENT_MOUSE_BUTTON_PRESS:
            drop = gst_navigation_event_parse_mouse_button_event(event, nullptr, &x, &y);
            r.pressed = true;
            break;
        case GST_NAVIGATION_EVENT_MOUSE_BUTTON_RELEASE:
            r.pressed = false;
            break;
        case GST_NAVIGATION_EVENT_MOUSE_MOVE:
            drop = r.pressed && gst_navigation_event_parse_mouse_move_event(event, &x, &y);
            break;
        case GST_NAVIGATION_EVENT_TOUCH_DOWN:
        case GST_NAVIGATION_EVENT_TOUCH_MOTION:
            drop = gst_navigation_event_parse_touch_event(event, nullptr, &x, &y, nullptr);
            break;
        default:
            break;
    }
    const bool taken = drop && r.pointerDrops && r.pointCount < r.points.size();
    if (taken) r.points[r.pointCount++] = {x, y};
    GST_OBJECT_UNLOCK(self);
    if (taken) GST_DEBUG_OBJECT(self, "a drop asked for at %.1f, %.1f", x, y);
}

static gboolean gst_ondel_ripple_src_event(GstBaseTransform* trans, GstEvent* event) {
    auto* self = GST_ONDEL_RIPPLE(trans);
    Ripple& r = *self->ripple;
    const GstEventType type = GST_EVENT_TYPE(event);
    if (type == GST_EVENT_NAVIGATION) gst_ondel_ripple_pointer(self, event);
    if (type == GST_EVENT_SEEK) {
        GST_OBJECT_LOCK(self);
        r.seeking = true;
        GST_OBJECT_UNLOCK(self);
    }
    const gboolean done = GST_BASE_TRANSFORM_CLASS(gst_ondel_ripple_parent_class)->src_event(trans, event);
    if (type == GST_EVENT_SEEK && !done) {
        GST_OBJECT_LOCK(self);
        r.seeking = false;
        GST_OBJECT_UNLOCK(self);
    }
    return done;
}

// The run is over: the water and its threads go; the next run draws a new
// seed from the clock unless one is set.
static gboolean gst_ondel_ripple_stop(GstBaseTransform* trans) {
    auto* self = GST_ONDEL_RIPPLE(trans);
    Ripple& r = *self->ripple;
    r.water.reset();
    r.clockSeed.reset();
    r.last.reset();
    r.failedCaps.clear();
    r.negotiationFailed = false;
    GST_OBJECT_LOCK(self);
    r.restart = false;
    r.seeking = false;
    r.pressed = false;
    r.pointCount = 0;
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

static void gst_ondel_ripple_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = GST_ONDEL_RIPPLE(object);
    Ripple& r = *self->ripple;
    GST_OBJECT_LOCK(self);
    Settings s = r.settings;
    switch (id) {
        case kPropSeed:
            s.Seed = g_value_get_uint64(value);
            break;
        case kPropSeedFromClock:
            if (g_value_get_boolean(value)) {
                s.Seed.reset();
            } else if (!s.Seed) {
                s.Seed = r.seedInUse.value_or(0);  // the run goes on with the seed it has
            }
            break;
        case kPropDropsFrom:
            s.From = ValueAt(ondel::DropsFromNames(), g_value_get_enum(value));
            break;
        case kPropDrops:
            s.Rule = ValueAt(ondel::DropRuleNames(), g_value_get_enum(value));
            break;
        case kPropPointerDrops:
            r.pointerDrops = g_value_get_boolean(value);
            break;
        case kPropReset:
            if (g_value_get_boolean(value)) r.restart = true;
            break;
        case kPropThreads:
            s.Threads = g_value_get_uint(value);
            break;
        case kPropWaterScale: {
            const guint scale = g_value_get_uint(value);
            s.WaterScale = scale == 0 ? std::nullopt : std::optional(static_cast<int32_t>(scale));
            break;
        }
        case kPropLight:
            s.Light = ValueAt(ondel::LightNames(), g_value_get_enum(value));
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            break;
    }
    // Only a change makes new water: a control source may set the same value again.
    if (!(s == r.settings)) {
        r.settings = s;
        r.changed = true;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_ondel_ripple_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = GST_ONDEL_RIPPLE(object);
    Ripple& r = *self->ripple;
    GST_OBJECT_LOCK(self);
    const Settings& s = r.settings;
    switch (id) {
        case kPropSeed:
            // The seed the water runs with, once there is one: the clock's too.
            g_value_set_uint64(value, s.Seed.value_or(r.seedInUse.value_or(0)));
            break;
        case kPropSeedFromClock:
            g_value_set_boolean(value, !s.Seed);
            break;
        case kPropDropsFrom:
            g_value_set_enum(value, PlaceOf(ondel::DropsFromNames(), s.From));
            break;
        case kPropDrops:
            g_value_set_enum(value, PlaceOf(ondel::DropRuleNames(), s.Rule));
            break;
        case kPropPointerDrops:
            g_value_set_boolean(value, r.pointerDrops);
            break;
        case kPropThreads:
            g_value_set_uint(value, s.Threads);
            break;
        case kPropWaterScale:
            g_value_set_uint(value, static_cast<guint>(s.WaterScale.value_or(0)));
            break;
        case kPropLight:
            g_value_set_enum(value, PlaceOf(ondel::LightNames(), s.Light));
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_ondel_ripple_finalize(GObject* object) {
    delete GST_ONDEL_RIPPLE(object)->ripple;
    G_OBJECT_CLASS(gst_ondel_ripple_parent_class)->finalize(object);
}

static void gst_ondel_ripple_init(GstOndelRipple* self) {
    self->ripple = new Ripple;
}

static void gst_ondel_ripple_class_init(GstOndelRippleClass* klass) {
    GST_DEBUG_CATEGORY_INIT(gst_ondel_ripple_debug, "ondelripple", 0, "Ondel's water over video");

    auto* object = G_OBJECT_CLASS(klass);
    object->set_property = gst_ondel_ripple_set_property;
    object->get_property = gst_ondel_ripple_get_property;
    object->finalize = gst_ondel_ripple_finalize;

    // A change of the water's settings while playing takes effect at the
    // next frame, with the water afresh. The settings that make sense over
    // time are controllable; the seed and the threads set a run up.
    constexpr auto flags =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    constexpr auto controllable = static_cast<GParamFlags>(flags | GST_PARAM_CONTROLLABLE);
    const Settings defaults;
    g_object_class_install_property(
        object, kPropSeed,
        g_param_spec_uint64("seed", "Seed",
                            "Seed of the drops, 0 to 2^64-1: the same seed and frames give the same output every run. "
                            "Setting it turns seed-from-clock off. Reads back as the seed in use, the clock's too",
                            0, G_MAXUINT64, 0, flags));
    g_object_class_install_property(
        object, kPropSeedFromClock,
        g_param_spec_boolean("seed-from-clock", "Seed from the clock",
                             "Take a seed from the clock at the start of each run and post it in an info message, so "
                             "that the run can be repeated with seed=N",
                             !defaults.Seed, flags));
    g_object_class_install_property(
        object, kPropDropsFrom,
        g_param_spec_enum("drops-from", "Drops from",
                          "Where drops fall: a rain every 45 ms of the stream's time, where the picture moves, or both",
                          DropsFromType(), PlaceOf(ondel::DropsFromNames(), defaults.From), controllable));
    g_object_class_install_property(
        object, kPropDrops,
        g_param_spec_enum("drops", "Drop rule", "How a drop meets the water under it, as ondel-render --drops",
                          DropsType(), PlaceOf(ondel::DropRuleNames(), defaults.Rule), controllable));
    g_object_class_install_property(
        object, kPropPointerDrops,
        g_param_spec_boolean("pointer-drops", "Pointer drops",
                             "Drop where a video sink's window is clicked, dragged on with a button down, or touched "
                             "(its navigation events)",
                             FALSE, controllable));
    g_object_class_install_property(
        object, kPropReset,
        g_param_spec_boolean("reset", "Reset",
                             "Set to true: still water at the next frame, as at the start, with the same seed",
                             FALSE,
                             static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS |
                                                      GST_PARAM_MUTABLE_PLAYING | GST_PARAM_CONTROLLABLE)));
    g_object_class_install_property(
        object, kPropThreads,
        g_param_spec_uint("threads", "Threads",
                          "Threads that step each frame, 0 to 1024: 0 for one per processor, 1 for the streaming "
                          "thread alone; by default one per processor but one, leaving a processor to the rest of "
                          "the pipeline. The frames are the same for every count",
                          0, 1024, defaults.Threads, flags));
    static const std::string scaleBlurb =
        "Pixels a water cell spans across and down, 0 to " + std::to_string(ondel::kMaxWaterScale) +
        ": 1 for a cell under every pixel (the window's water), more for rings that read on large frames at less "
        "cost; 0 chooses for the frame's size (1 up to width + height 999, above the smallest that keeps the water's "
        "field that size)";
    g_object_class_install_property(object, kPropWaterScale,
                                    g_param_spec_uint("water-scale", "Water scale", scaleBlurb.c_str(), 0,
                                                      ondel::kMaxWaterScale, 0, controllable));
    g_object_class_install_property(
        object, kPropLight,
        g_param_spec_enum("light", "Light",
                          "Light on the water's slopes, so that rings show over flat or blurred picture; drawn at "
                          "water scale 2 and up",
                          LightType(), PlaceOf(ondel::LightNames(), defaults.Light), controllable));

    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(
        element, "Ondel water ripples", "Filter/Effect/Video",
        "Shows the video through animated water: drops fall on a height field laid over the picture, their rings of "
        "waves spread and die away, and every pixel is redrawn from a nearby place chosen by the slope of the water. "
        "Drops come from a rain on the stream's clock, where the picture moves (drops-from=motion or both), and "
        "where a video sink's window is clicked (pointer-drops=true); seed=N gives the same frames every run. "
        "Takes four-byte RGB: put videoconvert around it",
        "The Ondel developers");
    gst_element_class_add_static_metadata(
        element, "example",
        "gst-launch-1.0 v4l2src ! videoconvert ! ondelripple drops-from=both pointer-drops=true ! videoconvert ! "
        "autovideosink");
    GstCaps* caps = gst_caps_from_string(GST_VIDEO_CAPS_MAKE("{ BGRx, BGRA, RGBx, RGBA, xRGB, ARGB, xBGR, ABGR }"));
    gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);

    auto* trans = GST_BASE_TRANSFORM_CLASS(klass);
    trans->sink_event = GST_DEBUG_FUNCPTR(gst_ondel_ripple_sink_event);
    trans->src_event = GST_DEBUG_FUNCPTR(gst_ondel_ripple_src_event);
    trans->stop = GST_DEBUG_FUNCPTR(gst_ondel_ripple_stop);
    trans->submit_input_buffer = GST_DEBUG_FUNCPTR(gst_ondel_ripple_submit_input_buffer);
    trans->before_transform = GST_DEBUG_FUNCPTR(gst_ondel_ripple_before_transform);

    auto* filter = GST_VIDEO_FILTER_CLASS(klass);
    filter->set_info = GST_DEBUG_FUNCPTR(gst_ondel_ripple_set_info);
    filter->transform_frame = GST_DEBUG_FUNCPTR(gst_ondel_ripple_transform_frame);

    gst_type_mark_as_plugin_api(DropsFromType(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(DropsType(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(LightType(), static_cast<GstPluginAPIFlags>(0));
}
