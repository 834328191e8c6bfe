// plugin_init of libgsthalden.so: the three elements and the frame meta.

#include <gst/gst.h>

#include "Elements.h"

namespace {

gboolean pluginInit(GstPlugin* plugin) {
    gsthalden::registerFrameMeta();
    return gst_element_register(plugin, "haldensrc", GST_RANK_NONE, gsthalden::haldenSrcType()) &&
           gst_element_register(plugin, "mxpegparse", GST_RANK_PRIMARY,
                                gsthalden::mxpegParseType()) &&
           gst_element_register(plugin, "mxpegdec", GST_RANK_PRIMARY, gsthalden::mxpegDecType());
}

} // namespace

#define PACKAGE "gsthalden"
// The macro's own code casts the constness of a string away (Clang says so).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-qual"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, halden,
                  "Halden network cameras and MxPEG streams", pluginInit, GSTHALDEN_VERSION,
                  "Proprietary", "gsthalden", "https://halden.invalid/")
#pragma GCC diagnostic pop
