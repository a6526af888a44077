#include "ondel_ripple.h"

#include <atomic>
#include <cinttypes>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "animation/stream.h"

GST_DEBUG_CATEGORY_STATIC(ondel_ripple_debug);
#define GST_CAT_DEFAULT ondel_ripple_debug

namespace {

using ondel::DropRule;
using ondel::DropsFrom;
using Micros = ondel::StreamPace::Micros;

// What the properties ask for. Set from any thread, taken by the streaming
// thread when it sets the water up.
struct Settings {
    int64_t Seed = -1;  // -1: from the clock
    DropsFrom From = DropsFrom::Rain;
    std::optional<DropRule> Rule;  // else the automatic one
    unsigned Threads = 0;
};

// The element's state besides GObject's.
struct Ripple {
    std::mutex lock;  // guards settings, changed and seedInUse
    Settings settings;
    bool changed = false;  // the settings changed since the water was set up
    std::optional<uint64_t> seedInUse;

    // The streaming thread's: the water for the negotiated size and format.
    std::unique_ptr<ondel::StreamRipples> water;
    int32_t width = 0, height = 0;
    int colorless = 3;
    std::optional<uint64_t> clockSeed;                 // drawn once a run, kept when the water is set up anew
    GstClockTime frameDuration = GST_CLOCK_TIME_NONE;  // from the caps' frame rate
    std::optional<Micros> last;                        // the latest frame's stream time
    std::string failedCaps;                            // the latest caps the water could not be set up for,
    bool negotiationFailed = false;                    // said in an error: once is enough, however often they come

    // Set by events from any thread, served before the next frame.
    std::atomic<bool> restart{false};
    std::atomic<bool> seeking{false};  // a seek went upstream: its segment restarts
};

enum Property { kPropSeed = 1, kPropDropsFrom, kPropDrops, kPropThreads };

// The rule's values as the property names them; 0 is auto.
enum DropsValue { kDropsAuto, kDropsDesign, kDropsSteady };

GType DropsFromType() {
    static const GEnumValue values[] = {
        {static_cast<gint>(DropsFrom::Rain), "The window's rain: a burst of drops every 45 ms of stream time", "rain"},
        {static_cast<gint>(DropsFrom::Motion), "Where the picture changes from one frame to the next", "motion"},
        {static_cast<gint>(DropsFrom::Both), "Rain and motion", "both"},
        {0, nullptr, nullptr},
    };
    static const GType type = g_enum_register_static("GstOndelRippleDropsFrom", values);
    return type;
}

GType DropsType() {
    static const GEnumValue values[] = {
        {kDropsAuto, "Design up to width + height 999, steady above", "auto"},
        {kDropsDesign, "The window's drops: a stamp overwrites the water under it", "design"},
        {kDropsSteady, "Above width + height 999 a stamp adds to the water, which keeps large frames bounded",
         "steady"},
        {0, nullptr, nullptr},
    };
    static const GType type = g_enum_register_static("GstOndelRippleDrops", values);
    return type;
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

// Buffers without a time are taken one frame after the one before: its
// duration, else the caps' frame interval, else the window's frame tick.
Micros StreamTime(Ripple& r, const GstSegment& segment, GstBuffer* buffer) {
    GstClockTime running = GST_CLOCK_TIME_NONE;
    if (segment.format == GST_FORMAT_TIME && GST_BUFFER_PTS_IS_VALID(buffer))
        running = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    Micros t = 0;
    if (GST_CLOCK_TIME_IS_VALID(running)) {
        t = static_cast<Micros>(running / GST_USECOND);
    } else if (r.last) {
        GstClockTime step = GST_BUFFER_DURATION(buffer);
        if (!GST_CLOCK_TIME_IS_VALID(step)) step = r.frameDuration;
        if (!GST_CLOCK_TIME_IS_VALID(step))
            step = GST_MSECOND * static_cast<GstClockTime>(ondel::kFrmOndelTimers[1].Interval);
        t = *r.last + static_cast<Micros>(step / GST_USECOND);
    }
    r.last = t;
    return t;
}

}  // namespace

struct _GstOndelRipple {
    GstVideoFilter parent;
    Ripple* ripple;
};

G_DEFINE_TYPE(GstOndelRipple, gst_ondel_ripple, GST_TYPE_VIDEO_FILTER)
GST_ELEMENT_REGISTER_DEFINE(ondelripple, "ondelripple", GST_RANK_NONE, GST_TYPE_ONDEL_RIPPLE)

namespace {

// Sets the water up afresh for the negotiated size and format with the
// settings as they are now. A seed from the clock is posted, so that the
// run can be repeated. False, with an element error, when it cannot be.
bool SetUpWater(GstOndelRipple* self) {
    Ripple& r = *self->ripple;
    Settings settings;
    {
        std::lock_guard<std::mutex> hold(r.lock);
        settings = r.settings;
        r.changed = false;
    }
    ondel::StreamSettings stream;
    stream.Width = r.width;
    stream.Height = r.height;
    if (settings.Seed >= 0) {
        stream.Seed = static_cast<uint64_t>(settings.Seed);
    } else {
        stream.Seed = r.clockSeed;
    }
    stream.Threads = settings.Threads;
    stream.Rule = settings.Rule;
    stream.From = settings.From;
    stream.Colorless = r.colorless;
    r.water.reset();  // its threads and memory go before the new ones come
    r.last.reset();
    r.restart = false;
    try {
        r.water = std::make_unique<ondel::StreamRipples>(stream);
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, CORE, FAILED,
                          ("cannot set the water up for %dx%d frames: %s", r.width, r.height, e.what()), (nullptr));
        return false;
    }
    const uint64_t seed = r.water->Seed();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        r.seedInUse = seed;
    }
    GST_INFO_OBJECT(self, "water for %dx%d frames, seed %" PRIu64 ", %s drops, %u threads", r.width, r.height, seed,
                    r.water->Rule() == DropRule::Design ? "design" : "steady", settings.Threads);
    if (!stream.Seed) {
        r.clockSeed = seed;
        // The text for programs, the same as details for gst-launch-1.0, which shows only those.
        GST_ELEMENT_INFO(self, RESOURCE, SETTINGS,
                         ("seed %" PRIu64 " from the clock: seed=%" PRIu64 " repeats these drops", seed, seed),
                         ("seed %" PRIu64 " from the clock: seed=%" PRIu64 " repeats these drops", seed, seed));
    }
    return true;
}

gboolean SetInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*, GstVideoInfo*) {
    auto* self = GST_ONDEL_RIPPLE(filter);
    Ripple& r = *self->ripple;
    const int32_t width = GST_VIDEO_INFO_WIDTH(in), height = GST_VIDEO_INFO_HEIGHT(in);
    const int colorless = Colorless(GST_VIDEO_INFO_FORMAT(in));
    r.frameDuration = GST_VIDEO_INFO_FPS_N(in) > 0
                          ? gst_util_uint64_scale_int(GST_SECOND, GST_VIDEO_INFO_FPS_D(in), GST_VIDEO_INFO_FPS_N(in))
                          : GST_CLOCK_TIME_NONE;
    // New caps of the same size and layout (a new frame rate, say) keep the water.
    if (r.water && width == r.width && height == r.height && colorless == r.colorless) return TRUE;
    if (!ondel::ValidRippleSize(width, height)) {
        if (!r.negotiationFailed) {
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                              ("%dx%d frames are too large for the water: width times height must stay below 2^29 "
                               "pixels",
                               width, height),
                              (nullptr));
        }
        r.negotiationFailed = true;
        return FALSE;
    }
    r.width = width;
    r.height = height;
    r.colorless = colorless;
    r.negotiationFailed = !SetUpWater(self);
    return !r.negotiationFailed;
}

// A frame without caps, or too small for its caps, ends the stream with an
// error that says so, rather than GstBaseTransform's bare not-negotiated or
// the video filter's silence over a frame it could not map. (Caps that are
// not four-byte RGB never reach the element: its pad refuses them, and
// upstream's data flow stops with not-negotiated.)
GstFlowReturn SubmitInputBuffer(GstBaseTransform* trans, gboolean discont, GstBuffer* input) {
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

GstFlowReturn TransformFrame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
    auto* self = GST_ONDEL_RIPPLE(filter);
    Ripple& r = *self->ripple;
    bool changed;
    {
        std::lock_guard<std::mutex> hold(r.lock);
        changed = r.changed;
    }
    if ((changed || !r.water) && !SetUpWater(self)) return GST_FLOW_ERROR;
    if (r.restart.exchange(false)) {
        r.water->Restart();
        r.last.reset();
    }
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

gboolean SinkEvent(GstBaseTransform* trans, GstEvent* event) {
    Ripple& r = *GST_ONDEL_RIPPLE(trans)->ripple;
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_FLUSH_STOP:
            r.restart = true;
            break;
        case GST_EVENT_SEGMENT:
            if (r.seeking.exchange(false)) r.restart = true;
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

gboolean SrcEvent(GstBaseTransform* trans, GstEvent* event) {
    Ripple& r = *GST_ONDEL_RIPPLE(trans)->ripple;
    const bool seek = GST_EVENT_TYPE(event) == GST_EVENT_SEEK;
    if (seek) r.seeking = true;
    const gboolean done = GST_BASE_TRANSFORM_CLASS(gst_ondel_ripple_parent_class)->src_event(trans, event);
    if (seek && !done) r.seeking = false;
    return done;
}

// The run is over: the water and its threads go; the next run draws a new
// seed from the clock unless one is set.
gboolean Stop(GstBaseTransform* trans) {
    Ripple& r = *GST_ONDEL_RIPPLE(trans)->ripple;
    r.water.reset();
    r.clockSeed.reset();
    r.last.reset();
    r.restart = false;
    r.seeking = false;
    r.failedCaps.clear();
    r.negotiationFailed = false;
    return TRUE;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    Ripple& r = *GST_ONDEL_RIPPLE(object)->ripple;
    std::lock_guard<std::mutex> hold(r.lock);
    Settings& s = r.settings;
    switch (id) {
        case kPropSeed:
            s.Seed = g_value_get_int64(value);
            break;
        case kPropDropsFrom:
            s.From = static_cast<DropsFrom>(g_value_get_enum(value));
            break;
        case kPropDrops:
            switch (g_value_get_enum(value)) {
                case kDropsDesign:
                    s.Rule = DropRule::Design;
                    break;
                case kDropsSteady:
                    s.Rule = DropRule::Steady;
                    break;
                default:
                    s.Rule.reset();
                    break;
            }
            break;
        case kPropThreads:
            s.Threads = g_value_get_uint(value);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            return;
    }
    r.changed = true;
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    Ripple& r = *GST_ONDEL_RIPPLE(object)->ripple;
    std::lock_guard<std::mutex> hold(r.lock);
    const Settings& s = r.settings;
    switch (id) {
        case kPropSeed:
            // The seed the water runs with, once there is one: the clock's too.
            g_value_set_int64(value, s.Seed < 0 && r.seedInUse ? static_cast<int64_t>(*r.seedInUse) : s.Seed);
            break;
        case kPropDropsFrom:
            g_value_set_enum(value, static_cast<gint>(s.From));
            break;
        case kPropDrops:
            g_value_set_enum(value, !s.Rule ? kDropsAuto : *s.Rule == DropRule::Design ? kDropsDesign : kDropsSteady);
            break;
        case kPropThreads:
            g_value_set_uint(value, s.Threads);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            break;
    }
}

void Finalize(GObject* object) {
    delete GST_ONDEL_RIPPLE(object)->ripple;
    G_OBJECT_CLASS(gst_ondel_ripple_parent_class)->finalize(object);
}

}  // namespace

static void gst_ondel_ripple_init(GstOndelRipple* self) {
    self->ripple = new Ripple;
}

static void gst_ondel_ripple_class_init(GstOndelRippleClass* klass) {
    GST_DEBUG_CATEGORY_INIT(ondel_ripple_debug, "ondelripple", 0, "Ondel's water over video");

    auto* object = G_OBJECT_CLASS(klass);
    object->set_property = SetProperty;
    object->get_property = GetProperty;
    object->finalize = Finalize;

    // A change while playing takes effect at the next frame, with the water afresh.
    constexpr auto flags =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        object, kPropSeed,
        g_param_spec_int64("seed", "Seed",
                           "Seed of the drops, 0 to 2^63-1: the same seed and frames give the same output every run. "
                           "-1 takes a seed from the clock, posts it in an info message and reads back here as the "
                           "seed in use, so that the run can be repeated",
                           -1, G_MAXINT64, -1, flags));
    g_object_class_install_property(
        object, kPropDropsFrom,
        g_param_spec_enum("drops-from", "Drops from",
                          "Where drops fall: the window's rain, where the picture moves, or both", DropsFromType(),
                          static_cast<gint>(DropsFrom::Rain), flags));
    g_object_class_install_property(
        object, kPropDrops,
        g_param_spec_enum("drops", "Drop rule", "How a drop meets the water under it, as ondel-render --drops",
                          DropsType(), kDropsAuto, flags));
    g_object_class_install_property(
        object, kPropThreads,
        g_param_spec_uint("threads", "Threads",
                          "Threads that step each frame: 0 for one per processor, 1 for the streaming thread alone", 0,
                          1024, 0, flags));

    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(
        element, "Ondel water ripples", "Filter/Effect/Video",
        "Shows the video through animated water: drops fall on a height field laid over the picture, their rings of "
        "waves spread and die away, and every pixel is redrawn from a nearby place chosen by the slope of the water. "
        "Integer ripples, the same frames for the same seed, stepped on every processor; drops from rain, from motion "
        "in the picture, or both",
        "The Ondel developers");
    GstCaps* caps = gst_caps_from_string(GST_VIDEO_CAPS_MAKE("{ BGRx, BGRA, RGBx, RGBA, xRGB, ARGB, xBGR, ABGR }"));
    gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);

    auto* trans = GST_BASE_TRANSFORM_CLASS(klass);
    trans->sink_event = SinkEvent;
    trans->src_event = SrcEvent;
    trans->stop = Stop;
    trans->submit_input_buffer = SubmitInputBuffer;

    auto* filter = GST_VIDEO_FILTER_CLASS(klass);
    filter->set_info = SetInfo;
    filter->transform_frame = TransformFrame;

    gst_type_mark_as_plugin_api(DropsFromType(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(DropsType(), static_cast<GstPluginAPIFlags>(0));
}
