# The sources of water over moving pictures (its pace, its drops from rain,
# motion and a point, its resolution and light, the settings every surface
# offers, the frame hash),
# named once for animation/ and for the web module (web/), which takes
# these and no picture, asset or window description of its own.
set(ONDEL_STREAM_SOURCES load.cpp pace.cpp motion.cpp stream.cpp water.cpp settings.cpp frame_hash.cpp)
