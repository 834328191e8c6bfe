#pragma once

// The element types of the plug-in, registered by plugin_init.

#include <gst/gst.h>

namespace gsthalden {

GType haldenSrcType();
GType mxpegParseType();
GType mxpegDecType();

// The buffer meta that carries a camera picture's CTX text, number and
// counters: a GstCustomMeta named "HaldenFrameMeta" whose structure has
// the fields ctx (string), sequence, dropped and bytes-received (guint64).
inline constexpr const char* kFrameMetaName = "HaldenFrameMeta";
void registerFrameMeta();

} // namespace gsthalden
