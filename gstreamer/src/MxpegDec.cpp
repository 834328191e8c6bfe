// mxpegdec: whole MxPEG frames (from mxpegparse) into RGB pictures with the
// project's decoding pipeline. The pipeline keeps the whole picture, so each
// output is the complete picture after its frame, also when the frame
// updated only some tiles; a seek or flush starts a new pipeline, since the
// tiles of before no longer belong to the frames that follow.

#include <gst/gst.h>
#include <gst/video/gstvideodecoder.h>
#include <gst/video/video.h>

#include <cstring>
#include <exception>
#include <memory>

#include "Elements.h"
#include "StreamDecoder.h"

GST_DEBUG_CATEGORY_STATIC(mxpegdec_debug);
#define GST_CAT_DEFAULT mxpegdec_debug

namespace gsthalden {
namespace {
// GObject reserves property id 0, so the usable ids begin at 1.
enum Property { PROP_0, PROP_COLOUR };
enum ColourChoice { COLOUR_CAMERA, COLOUR_JFIF };
} // namespace
} // namespace gsthalden

// GObject allocates the instance zero-filled and runs no C++ constructors or destructors on it, so
// the members are plain C types and raw pointers that the functions below create and free by hand.
struct GstMxpegDec {
    GstVideoDecoder parent;
    // Owned by the element: makeDecoder replaces it on start and flush, stop deletes it.
    gsthalden::StreamDecoder* decoder;
    // A counted reference to the latest input format, null until setFormat has run and again after
    // stop.
    GstVideoCodecState* input;
    // A ColourChoice value, guarded by the object lock because an application may set it from
    // another thread. A running pipeline keeps the value it was built with.
    gint colour;
    // Frames since the last start that decoded without an exception but produced no picture.
    guint64 refused;
};

struct GstMxpegDecClass {
    GstVideoDecoderClass parent_class;
};

G_DEFINE_TYPE(GstMxpegDec, gst_mxpeg_dec, GST_TYPE_VIDEO_DECODER)

namespace gsthalden {

namespace {

// The parsed field keeps a raw byte stream from linking here, since handleFrame takes each buffer
// as one whole frame.
GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-mxpeg, parsed = (boolean) true"));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("RGB")));

GType colourType() {
    static GType type = 0;
    // A type name can be registered only once per process; the once-guard makes concurrent first
    // callers wait for a single registration.
    if (g_once_init_enter(&type)) {
        // GLib keeps the pointer to this table instead of copying it, so it must be static. The
        // entry with null names ends it.
        static const GEnumValue values[] = {
            {COLOUR_CAMERA, "The camera format's YCbCr factors", "camera"},
            {COLOUR_JFIF, "JFIF's YCbCr factors, as JPEG viewers use", "jfif"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type, g_enum_register_static("GstMxpegDecColour", values));
    }
    return type;
}

GstMxpegDec* selfOf(gpointer object) {
    return reinterpret_cast<GstMxpegDec*>(object);
}

// Deletes the old pipeline before building the new one and clears the pointer in between, so a
// throwing constructor leaves null rather than a dangling pointer for stop to delete.
bool makeDecoder(GstVideoDecoder* element) {
    GstMxpegDec* self = selfOf(element);
    delete self->decoder;
    self->decoder = nullptr;
    // The lock covers only the copy of the setting. GST_ELEMENT_ERROR takes the same non-recursive
    // lock itself, so holding it further down would deadlock.
    GST_OBJECT_LOCK(element);
    const Colour colour = self->colour == COLOUR_JFIF ? Colour::Jfif : Colour::Camera;
    GST_OBJECT_UNLOCK(element);
    try {
        self->decoder = new StreamDecoder(colour);
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(element, LIBRARY, INIT, ("%s", e.what()), (nullptr));
        return false;
    }
    return true;
}

gboolean start(GstVideoDecoder* element) {
    selfOf(element)->refused = 0;
    // Tells the base class that each input buffer is one complete frame, so it goes straight to
    // handleFrame and no parse function is needed.
    gst_video_decoder_set_packetized(element, TRUE);
    return makeDecoder(element) ? TRUE : FALSE;
}

gboolean stop(GstVideoDecoder* element) {
    GstMxpegDec* self = selfOf(element);
    delete self->decoder;
    self->decoder = nullptr;
    if (self->input != nullptr) {
        gst_video_codec_state_unref(self->input);
        self->input = nullptr;
    }
    return TRUE;
}

gboolean flush(GstVideoDecoder* element) {
    return makeDecoder(element) ? TRUE : FALSE;
}

// Only stores the format. The output caps wait for the first decoded picture, because the size is
// taken from there and not from the input caps.
gboolean setFormat(GstVideoDecoder* element, GstVideoCodecState* state) {
    GstMxpegDec* self = selfOf(element);
    if (self->input != nullptr) {
        gst_video_codec_state_unref(self->input);
    }
    self->input = gst_video_codec_state_ref(state);
    return TRUE;
}

// Output caps for a picture of this size, when they are not those already set.
bool ensureOutput(GstVideoDecoder* element, int width, int height) {
    // Returns a new reference, or null before the first picture, so the comparison is finished
    // before the reference is dropped.
    GstVideoCodecState* current = gst_video_decoder_get_output_state(element);
    const bool same = current != nullptr && GST_VIDEO_INFO_WIDTH(&current->info) == width &&
                      GST_VIDEO_INFO_HEIGHT(&current->info) == height;
    if (current != nullptr) {
        gst_video_codec_state_unref(current);
    }
    if (same) {
        return true;
    }
    // Passing the input state lets the base class carry over what the decoder doesn't produce
    // itself, such as frame rate and pixel aspect ratio.
    GstVideoCodecState* state =
        gst_video_decoder_set_output_state(element, GST_VIDEO_FORMAT_RGB, static_cast<guint>(width),
                                           static_cast<guint>(height), selfOf(element)->input);
    if (state == nullptr) {
        return false;
    }
    gst_video_codec_state_unref(state);
    // Sends the new caps downstream and settles the buffer pool, which has to happen before an
    // output buffer of the new size is allocated.
    return gst_video_decoder_negotiate(element) != FALSE;
}

// Takes over the frame, so every path must end in exactly one drop or finish call. The callback
// writes to the locals flow and finished, which are read once decode returns; it must therefore
// not be called later than that.
GstFlowReturn handleFrame(GstVideoDecoder* element, GstVideoCodecFrame* frame) {
    GstMxpegDec* self = selfOf(element);
    GstMapInfo map;
    if (!gst_buffer_map(frame->input_buffer, &map, GST_MAP_READ)) {
        gst_video_decoder_drop_frame(element, frame);
        return GST_FLOW_ERROR;
    }
    GstFlowReturn flow = GST_FLOW_OK;
    bool finished = false;
    try {
        self->decoder->decode(map.data, map.size, [&](const DecodedPicture& picture) {
            // One frame gives at most one picture; a second would have no
            // frame to go with.
            if (finished || flow != GST_FLOW_OK) {
                return;
            }
            if (!ensureOutput(element, picture.width, picture.height)) {
                flow = GST_FLOW_NOT_NEGOTIATED;
                return;
            }
            // May also report a flush or shutdown in progress; that result is passed on unchanged
            // to the base class.
            flow = gst_video_decoder_allocate_output_frame(element, frame);
            if (flow != GST_FLOW_OK) {
                return;
            }
            GstVideoCodecState* state = gst_video_decoder_get_output_state(element);
            GstVideoFrame out;
            if (!gst_video_frame_map(&out, &state->info, frame->output_buffer, GST_MAP_WRITE)) {
                gst_video_codec_state_unref(state);
                flow = GST_FLOW_ERROR;
                return;
            }
            auto* rows = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0));
            const auto stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0));
            const std::size_t row = static_cast<std::size_t>(picture.width) * 3;
            // Rows are copied one at a time because the two strides can differ. At width 322 a row
            // holds 966 bytes, while GStreamer's default RGB stride rounds up to 968; one big copy
            // would shift every following row.
            for (int y = 0; y < picture.height; ++y) {
                std::memcpy(rows + static_cast<std::size_t>(y) * stride,
                            picture.rgb + static_cast<std::size_t>(y) * picture.bytesPerRow, row);
            }
            // The mapping must end before finish_frame hands the buffer downstream.
            gst_video_frame_unmap(&out);
            gst_video_codec_state_unref(state);
            finished = true;
        });
    } catch (const std::exception& e) {
        // Unmapping comes first, since dropping the frame can free the input buffer that the map
        // refers to.
        gst_buffer_unmap(frame->input_buffer, &map);
        GST_ELEMENT_ERROR(element, STREAM, DECODE, ("%s", e.what()), (nullptr));
        gst_video_decoder_drop_frame(element, frame);
        return GST_FLOW_ERROR;
    }
    gst_buffer_unmap(frame->input_buffer, &map);
    if (flow != GST_FLOW_OK) {
        gst_video_decoder_drop_frame(element, frame);
        return flow;
    }
    if (!finished) {
        // The pipeline refused the frame (damaged scan, bad header): no
        // picture for it, the stream goes on.
        ++self->refused;
        GST_WARNING_OBJECT(element, "frame %" G_GUINT64_FORMAT " gave no picture",
                           static_cast<guint64>(frame->system_frame_number));
        return gst_video_decoder_drop_frame(element, frame);
    }
    // Gives up the frame and returns downstream's result, so an end of stream or an error there
    // stops the input too.
    return gst_video_decoder_finish_frame(element, frame);
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    if (id == PROP_COLOUR) {
        GST_OBJECT_LOCK(object);
        selfOf(object)->colour = g_value_get_enum(value);
        GST_OBJECT_UNLOCK(object);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    if (id == PROP_COLOUR) {
        GST_OBJECT_LOCK(object);
        g_value_set_enum(value, selfOf(object)->colour);
        GST_OBJECT_UNLOCK(object);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

} // namespace

GType mxpegDecType() {
    return gst_mxpeg_dec_get_type();
}

} // namespace gsthalden

static void gst_mxpeg_dec_class_init(GstMxpegDecClass* klass) {
    using namespace gsthalden;
    GST_DEBUG_CATEGORY_INIT(mxpegdec_debug, "mxpegdec", 0, "MxPEG decoder");
    auto* object = G_OBJECT_CLASS(klass);
    auto* element = GST_ELEMENT_CLASS(klass);
    auto* decoder = GST_VIDEO_DECODER_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    // Marked as changeable up to the READY state, because the value is read only when a pipeline
    // is built.
    g_object_class_install_property(
        object, PROP_COLOUR,
        g_param_spec_enum("colour", "Colour formula", "How YCbCr becomes RGB", colourType(),
                          COLOUR_CAMERA,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));
    gst_type_mark_as_plugin_api(colourType(), static_cast<GstPluginAPIFlags>(0));
    gst_element_class_set_static_metadata(
        element, "MxPEG decoder", "Codec/Decoder/Video",
        "Decodes whole MxPEG frames into RGB pictures, keeping tiles from frame to frame",
        "Halden");
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    // The base class calls start before any data and stop after the last, so these two bracket the
    // life of the pipeline.
    decoder->start = start;
    decoder->stop = stop;
    decoder->flush = flush;
    decoder->set_format = setFormat;
    decoder->handle_frame = handleFrame;
}

// The null pointers matter: the first makeDecoder deletes whatever decoder holds, and setFormat
// and stop test input before releasing it.
static void gst_mxpeg_dec_init(GstMxpegDec* self) {
    self->decoder = nullptr;
    self->input = nullptr;
    self->colour = gsthalden::COLOUR_CAMERA;
    self->refused = 0;
}
