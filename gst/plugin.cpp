// The GStreamer plugin "ondel": the element ondelripple.
#include <gst/gst.h>

#include "ondel_ripple.h"

namespace {

gboolean PluginInit(GstPlugin* plugin) {
    return GST_ELEMENT_REGISTER(ondelripple, plugin);
}

}  // namespace

// The licence by GStreamer's name for it: MIT/X11 is the MIT licence. The
// origin is the project's homepage.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, ondel, "Ondel's water: video seen through animated ripples",
                  PluginInit, ONDEL_VERSION, "MIT/X11", "Ondel", ONDEL_HOMEPAGE)
