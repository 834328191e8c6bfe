// mxpegparse: cuts an MxPEG byte stream (a file, an HTTP body) into whole
// frames, one buffer each, for mxpegdec. Bytes that belong to no frame are
// skipped; a broken or oversized frame is dropped with a warning in the log.

#include <gst/base/gstbaseparse.h>
#include <gst/gst.h>

#include <new>

#include "Elements.h"
#include "FrameScanner.h"

GST_DEBUG_CATEGORY_STATIC(mxpegparse_debug);
#define GST_CAT_DEFAULT mxpegparse_debug

struct GstMxpegParse {
    GstBaseParse parent;
    gsthalden::FrameScanner* scanner;
    gboolean capsSent;
    guint64 dropped;
};

struct GstMxpegParseClass {
    GstBaseParseClass parent_class;
};

G_DEFINE_TYPE(GstMxpegParse, gst_mxpeg_parse, GST_TYPE_BASE_PARSE)

namespace gsthalden {

namespace {

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-mxpeg"));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-mxpeg, parsed = (boolean) true"));

GstMxpegParse* selfOf(gpointer object) {
    return reinterpret_cast<GstMxpegParse*>(object);
}

gboolean start(GstBaseParse* parse) {
    GstMxpegParse* self = selfOf(parse);
    self->scanner->reset();
    self->capsSent = FALSE;
    self->dropped = 0;
    // The smallest frame: start-of-image, end-of-image.
    gst_base_parse_set_min_frame_size(parse, 4);
    return TRUE;
}

GstFlowReturn handleFrame(GstBaseParse* parse, GstBaseParseFrame* frame, gint* skip) {
    GstMxpegParse* self = selfOf(parse);
    GstMapInfo map;
    if (!gst_buffer_map(frame->buffer, &map, GST_MAP_READ)) {
        return GST_FLOW_ERROR;
    }
    const FrameScanner::Result result = self->scanner->scan(map.data, map.size);
    gst_buffer_unmap(frame->buffer, &map);
    switch (result.kind) {
    case FrameScanner::Kind::NeedMore:
        // At the end of the input the frame in progress is incomplete.
        if (GST_BASE_PARSE_DRAINING(parse)) {
            GST_WARNING_OBJECT(parse,
                               "the stream ends inside a frame: %" G_GSIZE_FORMAT " bytes dropped",
                               map.size);
            self->scanner->reset();
            *skip = static_cast<gint>(map.size);
            return GST_FLOW_OK;
        }
        // Called again once more bytes are there (in pull mode, it reads
        // more for the next call).
        gst_base_parse_set_min_frame_size(parse, static_cast<guint>(map.size) + 1);
        return GST_FLOW_OK;
    case FrameScanner::Kind::Skip:
        if (result.why != FrameScanner::Why::NoFrame) {
            ++self->dropped;
            GST_WARNING_OBJECT(parse, "frame dropped (%s): %" G_GSIZE_FORMAT " bytes",
                               result.why == FrameScanner::Why::TooLarge ? "too large" : "broken",
                               result.length);
        }
        *skip = static_cast<gint>(result.length);
        gst_base_parse_set_min_frame_size(parse, 4);
        return GST_FLOW_OK;
    case FrameScanner::Kind::Frame:
        break;
    }
    gst_base_parse_set_min_frame_size(parse, 4);
    if (!self->capsSent) {
        GstCaps* caps = gst_static_pad_template_get_caps(&srcTemplate);
        gst_pad_set_caps(GST_BASE_PARSE_SRC_PAD(parse), caps);
        gst_caps_unref(caps);
        self->capsSent = TRUE;
    }
    return gst_base_parse_finish_frame(parse, frame, static_cast<gint>(result.length));
}

void finalize(GObject* object) {
    GstMxpegParse* self = selfOf(object);
    delete self->scanner;
    self->scanner = nullptr;
    G_OBJECT_CLASS(gst_mxpeg_parse_parent_class)->finalize(object);
}

} // namespace

GType mxpegParseType() {
    return gst_mxpeg_parse_get_type();
}

} // namespace gsthalden

static void gst_mxpeg_parse_class_init(GstMxpegParseClass* klass) {
    using namespace gsthalden;
    GST_DEBUG_CATEGORY_INIT(mxpegparse_debug, "mxpegparse", 0, "MxPEG stream parser");
    auto* element = GST_ELEMENT_CLASS(klass);
    auto* parse = GST_BASE_PARSE_CLASS(klass);
    G_OBJECT_CLASS(klass)->finalize = finalize;
    gst_element_class_set_static_metadata(element, "MxPEG parser", "Codec/Parser/Video",
                                          "Cuts an MxPEG stream into whole frames", "Halden");
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    parse->start = start;
    parse->handle_frame = handleFrame;
}

static void gst_mxpeg_parse_init(GstMxpegParse* self) {
    self->scanner = new gsthalden::FrameScanner();
    self->capsSent = FALSE;
    self->dropped = 0;
    // Frames are exactly the bytes between their markers: no partial
    // buffers are pushed and no byte-to-time conversion is guessed.
    gst_base_parse_set_syncable(GST_BASE_PARSE(self), FALSE);
    GST_PAD_SET_ACCEPT_INTERSECT(GST_BASE_PARSE_SINK_PAD(self));
    GST_PAD_SET_ACCEPT_TEMPLATE(GST_BASE_PARSE_SINK_PAD(self));
}
