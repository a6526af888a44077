#include "ondel_ripple.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "animation/pace.h"
#include "animation/settings.h"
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
    std::optional<uint64_t> Seed;  // else from the clock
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

enum Property { kPropSeed = 1, kPropSeedFromClock, kPropDropsFrom, kPropDrops, kPropThreads };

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
    stream.Seed = settings.Seed ? settings.Seed : r.clockSeed;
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
                    std::string(ondel::NameOf(ondel::DropRuleNames(), std::optional(r.water->Rule()))).c_str(),
                    settings.Threads);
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
    if (const std::string problem = ondel::WaterSizeProblem(width, height); !problem.empty()) {
        if (!r.negotiationFailed) GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("%s", problem.c_str()), (nullptr));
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
        g_param_spec_uint64("seed", "Seed",
                            "Seed of the drops, 0 to 2^64-1: the same seed and frames give the same output every run. "
                            "Setting it turns seed-from-clock off. Reads back as the seed in use, the clock's too",
                            0, G_MAXUINT64, 0, flags));
    g_object_class_install_property(
        object, kPropSeedFromClock,
        g_param_spec_boolean("seed-from-clock", "Seed from the clock",
                             "Take a seed from the clock at the start of each run and post it in an info message, so "
                             "that the run can be repeated with seed=N",
                             TRUE, flags));
    g_object_class_install_property(
        object, kPropDropsFrom,
        g_param_spec_enum("drops-from", "Drops from",
                          "Where drops fall: the window's rain, where the picture moves, or both", DropsFromType(),
                          PlaceOf(ondel::DropsFromNames(), DropsFrom::Rain), flags));
    g_object_class_install_property(
        object, kPropDrops,
        g_param_spec_enum("drops", "Drop rule", "How a drop meets the water under it, as ondel-render --drops",
                          DropsType(), PlaceOf(ondel::DropRuleNames(), std::optional<DropRule>()), flags));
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
