// ondelripple: Ondel's water over video in a GStreamer pipeline. A
// GstVideoFilter over StreamRipples: each input frame is the source picture,
// each output frame receives the refracted one, both read and written where
// GStreamer holds them, at their own strides, without a copy.
#pragma once

#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define GST_TYPE_ONDEL_RIPPLE (gst_ondel_ripple_get_type())
G_DECLARE_FINAL_TYPE(GstOndelRipple, gst_ondel_ripple, GST, ONDEL_RIPPLE, GstVideoFilter)

GST_ELEMENT_REGISTER_DECLARE(ondelripple);

G_END_DECLS
