// haldensrc: a live source of RGB pictures from a camera, captured through
// the host SDK and the VdmHalden plug-in as any host application does.
//
// The start of the capture (StartCapturing waits for the first picture, up
// to the camera's first-picture timeout) runs on the streaming thread, in the
// first create(), so that no state change waits for a camera. A state change
// that ends the stream calls unlock(), which ends a start in progress (a
// stop with the start's capture context) or a read in progress (the
// session's interrupt); the streaming thread then returns FLUSHING and the
// task ends.

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "CameraSettings.h"
#include "Elements.h"
#include "SharedHost.h"
#include "hostapp/CaptureSession.h"

GST_DEBUG_CATEGORY_STATIC(haldensrc_debug);
// The logging macros below use this category; class_init sets it up before an instance exists.
#define GST_CAT_DEFAULT haldensrc_debug

namespace gsthalden {

namespace {

// The frame rate of the caps when the camera's is not known.
constexpr int kDefaultFps = 20;

enum Property {
    // GObject reserves property id 0, so the real ids start at 1.
    PROP_0,
    PROP_IP,
    PROP_PORT,
    PROP_CHANNEL,
    PROP_USER,
    PROP_PASSWORD_FILE,
    PROP_CONFIG,
    PROP_DEVICE,
    PROP_FPS,
    PROP_URL,
    PROP_FIRST_PICTURE_TIMEOUT,
};

// What one element holds besides its GObject part. Properties are set and
// read under GST_OBJECT_LOCK; the capture's state under `lock`.
struct Source {
    // start() works on a copy, so a property set later counts from the next start.
    CameraSettings settings;

    std::shared_ptr<SharedHost> host;
    SharedHost::Camera camera;
    int context = 0; // its address is the capture context of every call

    std::mutex lock;
    std::condition_variable changed;
    // Set and taken away under the lock. The streaming thread reads pictures through it without
    // the lock, while unlock() uses it from another thread to interrupt that read.
    std::unique_ptr<hostapp::CaptureSession> session;
    bool starting = false; // a StartCapturing is under way on the streaming thread
    bool flushing = false; // unlock() came: starts and reads end

    // Kept between create() calls and emptied once its pixels are copied, or when a buffer cannot
    // be made of it.
    hostapp::CapturedPicture picture;
    int width = 0; // of the caps set last; 0: none yet
    int height = 0;
};

} // namespace

} // namespace gsthalden

// GObject allocates this as zeroed memory and runs no C++ constructors, so the C++ state hangs off
// a pointer that init creates and finalize deletes. parent must stay first: the casts between this
// type and its base types rely on the shared address.
struct GstHaldenSrc {
    GstPushSrc parent;
    gsthalden::Source* source;
};

struct GstHaldenSrcClass {
    GstPushSrcClass parent_class;
};

// Stands outside the namespaces because it declares the static class_init and init functions
// defined at the end, and defines gst_halden_src_get_type and gst_halden_src_parent_class.
G_DEFINE_TYPE(GstHaldenSrc, gst_halden_src, GST_TYPE_PUSH_SRC)

namespace gsthalden {

namespace {

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("RGB")));

// Takes any of the base-class pointers to the element, as they share one address. Valid from init
// until finalize.
Source& sourceOf(gpointer object) {
    return *reinterpret_cast<GstHaldenSrc*>(object)->source;
}

void setString(std::string& field, const GValue* value) {
    const gchar* text = g_value_get_string(value);
    // A string property may be set to NULL, from which a std::string cannot be built. It becomes
    // empty, which planCamera reads as not set.
    field = text != nullptr ? text : "";
}

// Stores values without comparing them with each other, since properties arrive one at a time in
// any order. Contradictions come out in start(), through planCamera.
void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    Source& s = sourceOf(object);
    GST_OBJECT_LOCK(object);
    CameraSettings& c = s.settings;
    switch (id) {
    case PROP_IP:
        setString(c.ip, value);
        break;
    case PROP_PORT:
        c.port = g_value_get_int(value);
        break;
    case PROP_CHANNEL:
        setString(c.channel, value);
        break;
    case PROP_USER:
        setString(c.user, value);
        break;
    case PROP_PASSWORD_FILE:
        setString(c.passwordFile, value);
        break;
    case PROP_CONFIG:
        setString(c.config, value);
        break;
    case PROP_DEVICE:
        setString(c.device, value);
        break;
    case PROP_FPS:
        c.fps = g_value_get_int(value);
        break;
    case PROP_URL:
        setString(c.url, value);
        break;
    case PROP_FIRST_PICTURE_TIMEOUT:
        c.firstPictureTimeout = g_value_get_int(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        break;
    }
    GST_OBJECT_UNLOCK(object);
}

// g_value_set_string copies the text, so nothing points into the settings once the lock is
// released. password-file gives back the path, not the password.
void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    Source& s = sourceOf(object);
    GST_OBJECT_LOCK(object);
    const CameraSettings& c = s.settings;
    switch (id) {
    case PROP_IP:
        g_value_set_string(value, c.ip.c_str());
        break;
    case PROP_PORT:
        g_value_set_int(value, c.port);
        break;
    case PROP_CHANNEL:
        g_value_set_string(value, c.channel.c_str());
        break;
    case PROP_USER:
        g_value_set_string(value, c.user.c_str());
        break;
    case PROP_PASSWORD_FILE:
        g_value_set_string(value, c.passwordFile.c_str());
        break;
    case PROP_CONFIG:
        g_value_set_string(value, c.config.c_str());
        break;
    case PROP_DEVICE:
        g_value_set_string(value, c.device.c_str());
        break;
    case PROP_FPS:
        g_value_set_int(value, c.fps);
        break;
    case PROP_URL:
        g_value_set_string(value, c.url.c_str());
        break;
    case PROP_FIRST_PICTURE_TIMEOUT:
        g_value_set_int(value, c.firstPictureTimeout);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        break;
    }
    GST_OBJECT_UNLOCK(object);
}

// The plug-in's refusal of a login reads "authentication failed: ...".
bool isLoginRefusal(const std::string& text) {
    return text.find("authentication failed") != std::string::npos;
}

// Plugs (or shares) the host and finds the camera; the network is not
// touched yet.
gboolean start(GstBaseSrc* base) {
    Source& s = sourceOf(base);
    GST_OBJECT_LOCK(base);
    // Copied so that the object lock is not held while files are read and the plug-in is loaded.
    // GST_ELEMENT_ERROR also takes that lock, and would deadlock if it were still held.
    const CameraSettings settings = s.settings;
    GST_OBJECT_UNLOCK(base);
    try {
        const CameraPlan plan = planCamera(settings);
        s.host = SharedHost::acquire(plan.configDirectory);
        s.camera = plan.deviceId.empty() ? s.host->connect(plan.parameters)
                                         : s.host->fileDevice(plan.deviceId);
    } catch (const SettingsError& e) {
        GST_ELEMENT_ERROR(base, RESOURCE, SETTINGS, ("%s", e.what()), (nullptr));
        s.host.reset();
        return FALSE;
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(base, RESOURCE, OPEN_READ, ("%s", e.what()), (nullptr));
        // The host may already be acquired when connect or fileDevice throws; without the reset a
        // failed start would keep its share.
        s.host.reset();
        return FALSE;
    }
    const std::lock_guard<std::mutex> lock(s.lock);
    // Makes the first picture after each start set caps again, even when its size is the same as
    // in the run before.
    s.width = 0;
    s.height = 0;
    return TRUE;
}

gboolean stop(GstBaseSrc* base) {
    Source& s = sourceOf(base);
    // Taken out under the lock but destroyed after it is released, since ending a capture can take
    // time. Picture, session, camera and host are then let go in that order, so the host outlives
    // what was obtained through it.
    std::unique_ptr<hostapp::CaptureSession> session;
    {
        const std::lock_guard<std::mutex> lock(s.lock);
        session = std::move(s.session);
    }
    s.picture.reset();
    session.reset(); // StopCapturing, when still capturing
    s.camera = SharedHost::Camera{};
    s.host.reset(); // the last element's share unloads the plug-in
    return TRUE;
}

gboolean unlock(GstBaseSrc* base) {
    Source& s = sourceOf(base);
    std::unique_lock<std::mutex> lock(s.lock);
    // flushing is set under the same lock in which startCapture() tests it and sets starting. So
    // either the start sees flushing and gives up, or the loop below sees starting and stops it;
    // no start slips between.
    s.flushing = true;
    if (s.session) {
        s.session->interrupt();
    }
    // A stop reaches a start only once the plug-in has taken it: until the
    // start has returned, stop it again now and then.
    while (s.starting) {
        hostapp::CaptureSession::interruptStart(s.host->deviceManager(), s.camera.device,
                                                &s.context);
        // Waiting releases the lock, which startCapture() needs in order to clear starting. Its
        // notify ends the wait early; otherwise the stop is repeated after 20 ms.
        s.changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return TRUE;
}

// Until this clears flushing, each new startCapture() returns FLUSHING at once.
gboolean unlockStop(GstBaseSrc* base) {
    Source& s = sourceOf(base);
    const std::lock_guard<std::mutex> lock(s.lock);
    s.flushing = false;
    return TRUE;
}

// Caps come from the pictures: there is nothing to agree on before the first.
gboolean negotiate(GstBaseSrc*) {
    return TRUE;
}

gboolean query(GstBaseSrc* base, GstQuery* query) {
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        Source& s = sourceOf(base);
        // A picture is stamped when it arrives, after a frame's time on
        // the wire and in the decoder: one frame's time of latency.
        const int fps = s.camera.fps > 0 ? s.camera.fps : kDefaultFps;
        // The source is reported as live, with a minimum latency of one frame and no maximum: at
        // 20 frames per second, 1 s / 20 = 50 ms.
        gst_query_set_latency(query, TRUE, GST_SECOND / static_cast<guint64>(fps),
                              GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    // All other queries go to the base class, whose handler this function replaced.
    return GST_BASE_SRC_CLASS(gst_halden_src_parent_class)->query(base, query);
}

// The login test comes first, so that a refusal is NOT_AUTHORIZED whether it appears at the start
// or during reading, and an application can tell it from a network failure.
void postError(GstBaseSrc* base, const hostapp::HostError& e, bool started) {
    if (isLoginRefusal(e.text())) {
        GST_ELEMENT_ERROR(base, RESOURCE, NOT_AUTHORIZED, ("%s", e.what()), (nullptr));
    } else if (started) {
        GST_ELEMENT_ERROR(base, RESOURCE, READ, ("%s", e.what()), (nullptr));
    } else {
        GST_ELEMENT_ERROR(base, RESOURCE, OPEN_READ, ("%s", e.what()), (nullptr));
    }
}

// Starts the capture; FLUSHING when unlock() ended the start.
GstFlowReturn startCapture(GstBaseSrc* base, Source& s) {
    {
        const std::lock_guard<std::mutex> lock(s.lock);
        if (s.flushing) {
            return GST_FLOW_FLUSHING;
        }
        s.starting = true;
    }
    // Session and failure are kept in locals while the constructor runs without the lock, because
    // it can wait long for the first picture and unlock() needs the lock meanwhile. Catching
    // everything ensures that starting is cleared below; if it stayed true, unlock() would never
    // return.
    std::unique_ptr<hostapp::CaptureSession> session;
    std::exception_ptr failure;
    try {
        session = std::make_unique<hostapp::CaptureSession>(
            s.host->deviceManager(), s.camera.device, s.camera.name, &s.context);
    } catch (...) {
        failure = std::current_exception();
    }
    bool flushing = false;
    {
        const std::lock_guard<std::mutex> lock(s.lock);
        s.starting = false;
        flushing = s.flushing;
        // The session is published only if no unlock() came in between. Otherwise it stays in the
        // local and ends with this function.
        if (!flushing && session) {
            s.session = std::move(session);
        }
    }
    s.changed.notify_all();
    // Tested before the failure: a start that unlock() stopped may have thrown, and that is no
    // error to post.
    if (flushing) {
        return GST_FLOW_FLUSHING; // a started capture is stopped by the session's destructor
    }
    if (failure) {
        try {
            // Thrown again only to sort it by type, now that the lock is released and unlock() is
            // no longer held up.
            std::rethrow_exception(failure);
        } catch (const hostapp::HostError& e) {
            postError(base, e, false);
        } catch (const std::exception& e) {
            GST_ELEMENT_ERROR(base, RESOURCE, OPEN_READ, ("%s", e.what()), (nullptr));
        }
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

// New caps when the picture's size is not that of the caps set last.
bool setCaps(GstBaseSrc* base, Source& s, int width, int height) {
    const int fps = s.camera.fps > 0 ? s.camera.fps : kDefaultFps;
    GstCaps* caps =
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT,
                            width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                            fps, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    // Sends the caps downstream ahead of the buffer that needs them. The call takes its own
    // reference, so ours is dropped whatever the result.
    const gboolean set = gst_base_src_set_caps(base, caps);
    gst_caps_unref(caps);
    if (!set) {
        GST_ELEMENT_ERROR(base, CORE, NEGOTIATION,
                          ("downstream takes no RGB pictures of %dx%d", width, height), (nullptr));
        return false;
    }
    // Remembered only after downstream has accepted, so a refused size is not taken for the
    // current one.
    s.width = width;
    s.height = height;
    return true;
}

void attachMeta(GstBuffer* buffer, const hostapp::CapturedPicture& picture) {
    GstCustomMeta* meta = gst_buffer_add_custom_meta(buffer, kFrameMetaName);
    // Without the meta, for example when registerFrameMeta() has not run, the picture still goes
    // out, just without its text and counters.
    if (meta == nullptr) {
        return;
    }
    GstStructure* fields = gst_custom_meta_get_structure(meta);
    gst_structure_set(fields, "ctx", G_TYPE_STRING, picture.ctx().c_str(), nullptr);
    // The numbers are optional. A field the picture has no value for is left out rather than set
    // to 0, so a reader must test whether it is there.
    if (picture.sequence()) {
        gst_structure_set(fields, "sequence", G_TYPE_UINT64, *picture.sequence(), nullptr);
    }
    if (picture.picturesDropped()) {
        gst_structure_set(fields, "dropped", G_TYPE_UINT64, *picture.picturesDropped(), nullptr);
    }
    if (picture.bytesReceived()) {
        gst_structure_set(fields, "bytes-received", G_TYPE_UINT64, *picture.bytesReceived(),
                          nullptr);
    }
}

// The running time at which the picture arrived: the pipeline clock now,
// less the time since ReadFrame returned it.
GstClockTime arrivalTime(GstElement* element, const hostapp::CapturedPicture& picture) {
    GstClock* clock = gst_element_get_clock(element);
    if (clock == nullptr) {
        // Without a clock there is no running time, and the buffer goes out without a timestamp.
        return GST_CLOCK_TIME_NONE;
    }
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - picture.steadyTime())
                           .count();
    const GstClockTime base = gst_element_get_base_time(element);
    // With the clock at 10.050 s, a picture 30 ms old and a base time of 8 s, arrived is 10.020 s
    // and the result 2.020 s. The times are unsigned, so a negative age is taken as 0, and an
    // arrival before the base time gives 0 instead of wrapping to a huge value.
    const GstClockTime arrived = now - static_cast<GstClockTime>(since > 0 ? since : 0);
    return arrived > base ? arrived - base : 0;
}

// Delivers one picture as one new buffer, which the caller then owns. The loop goes round again
// only after an unusable picture; otherwise it ends with a picture or returns.
GstFlowReturn create(GstPushSrc* push, GstBuffer** out) {
    auto* base = GST_BASE_SRC(push);
    Source& s = sourceOf(push);
    hostapp::CapturedPicture& picture = s.picture;
    for (;;) {
        bool haveSession = false;
        {
            const std::lock_guard<std::mutex> lock(s.lock);
            haveSession = s.session != nullptr;
        }
        if (!haveSession) {
            // The first picture, or after a pause ended the capture before.
            if (const GstFlowReturn r = startCapture(base, s); r != GST_FLOW_OK) {
                return r;
            }
        }
        try {
            // Only this thread replaces the session; unlock() merely
            // interrupts it, under the lock.
            if (s.session->next(picture)) {
                break;
            }
        } catch (const hostapp::UnusableImage& e) {
            // One bad picture costs a warning, not the stream: the session stays and the next
            // picture is read.
            GST_ELEMENT_WARNING(base, STREAM, DECODE, ("%s", e.what()), (nullptr));
            continue;
        } catch (const hostapp::HostError& e) {
            std::unique_ptr<hostapp::CaptureSession> ended;
            bool flushing = false;
            {
                const std::lock_guard<std::mutex> lock(s.lock);
                flushing = s.flushing;
                // Leaves s.session empty, so a later create() starts a new capture. The old
                // session is destroyed when ended goes out of scope, after the lock is released.
                ended = std::move(s.session);
            }
            // An error raised while unlock() is ending the stream is taken as part of the
            // interruption and not posted.
            if (flushing) {
                return GST_FLOW_FLUSHING;
            }
            postError(base, e, true);
            return GST_FLOW_ERROR;
        }
        // No picture: the camera ended the stream, or unlock() interrupted
        // the read (then the next create, after unlock_stop, starts anew).
        std::unique_ptr<hostapp::CaptureSession> ended;
        bool flushing = false;
        {
            const std::lock_guard<std::mutex> lock(s.lock);
            flushing = s.flushing;
            ended = std::move(s.session);
        }
        // The session is given up in both cases, but only an end that unlock() did not ask for is
        // passed downstream as end of stream.
        return flushing ? GST_FLOW_FLUSHING : GST_FLOW_EOS;
    }

    const GstClockTime pts = arrivalTime(GST_ELEMENT(push), picture);
    // Compared for each picture, so a camera that changes its size in mid-stream gets new caps
    // before the first buffer of the new size.
    if (picture.width() != s.width || picture.height() != s.height) {
        if (!setCaps(base, s, picture.width(), picture.height())) {
            picture.reset();
            return GST_FLOW_NOT_NEGOTIATED;
        }
    }
    GstVideoInfo info;
    if (!gst_video_info_set_format(&info, GST_VIDEO_FORMAT_RGB, static_cast<guint>(picture.width()),
                                   static_cast<guint>(picture.height()))) {
        picture.reset();
        return GST_FLOW_ERROR;
    }
    // The size comes from the video info, not from width * 3 * height, as GStreamer pads RGB rows
    // to a multiple of 4 bytes.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    if (buffer == nullptr) {
        picture.reset();
        GST_ELEMENT_ERROR(base, RESOURCE, NO_SPACE_LEFT, ("no memory for a picture"), (nullptr));
        return GST_FLOW_ERROR;
    }
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    const auto stride = static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
    const auto row = static_cast<std::size_t>(picture.width()) * 3;
    // Copied row by row, since the two sides may pad differently: a picture 6 pixels wide has 18
    // bytes of pixels a row but a stride of 20 in the buffer. Only the pixels are copied, not the
    // padding.
    for (int y = 0; y < picture.height(); ++y) {
        std::memcpy(map.data + static_cast<std::size_t>(y) * stride,
                    picture.rgb() + static_cast<std::size_t>(y) * picture.bytesPerRow(), row);
    }
    gst_buffer_unmap(buffer, &map);
    const int fps = s.camera.fps > 0 ? s.camera.fps : kDefaultFps;
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    // The nominal length of a frame at the known or default rate, not the measured gap to the next
    // picture.
    GST_BUFFER_DURATION(buffer) = GST_SECOND / static_cast<guint64>(fps);
    // Picture number 41 gives offset 41 and end offset 42. Without a number both keep the unset
    // value of a new buffer.
    if (picture.sequence()) {
        GST_BUFFER_OFFSET(buffer) = *picture.sequence();
        GST_BUFFER_OFFSET_END(buffer) = *picture.sequence() + 1;
    }
    attachMeta(buffer, picture);
    picture.reset();
    *out = buffer;
    return GST_FLOW_OK;
}

void finalize(GObject* object) {
    auto* self = reinterpret_cast<GstHaldenSrc*>(object);
    delete self->source;
    self->source = nullptr;
    // Chaining up is required: the base classes release their own part of the object there.
    G_OBJECT_CLASS(gst_halden_src_parent_class)->finalize(object);
}

GParamFlags flags() {
    // G_PARAM_STATIC_STRINGS means the names and texts are not copied, so use this only with
    // string literals. GST_PARAM_MUTABLE_READY tells applications that a change takes effect only
    // in READY or below, in line with start() copying the settings.
    return static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                    GST_PARAM_MUTABLE_READY);
}

} // namespace

void registerFrameMeta() {
    static const gchar* tags[] = {nullptr};
    // Makes a repeated call harmless: the name is registered only if it is not yet known. This
    // must have happened before attachMeta() can add the meta.
    if (gst_meta_get_info(kFrameMetaName) == nullptr) {
        gst_meta_register_custom(kFrameMetaName, tags, nullptr, nullptr, nullptr);
    }
}

// The first call registers the type with GObject; later calls return the same id.
GType haldenSrcType() {
    return gst_halden_src_get_type();
}

} // namespace gsthalden

// Runs once, before the first instance is made. The ids installed here must match the cases in
// setProperty and getProperty, and the defaults must match those of CameraSettings, since
// installing a property does not write its default into the settings.
static void gst_halden_src_class_init(GstHaldenSrcClass* klass) {
    using namespace gsthalden;
    GST_DEBUG_CATEGORY_INIT(haldensrc_debug, "haldensrc", 0, "Halden camera source");
    auto* object = G_OBJECT_CLASS(klass);
    auto* element = GST_ELEMENT_CLASS(klass);
    auto* base = GST_BASE_SRC_CLASS(klass);
    auto* push = GST_PUSH_SRC_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    object->finalize = finalize;
    g_object_class_install_property(
        object, PROP_IP,
        g_param_spec_string("ip", "IP", "Host name or address of the camera", "", flags()));
    // GObject holds values to these limits, so planCamera does not check the port again. 0 means
    // not set, which lets a port in the URL take effect.
    g_object_class_install_property(
        object, PROP_PORT,
        g_param_spec_int("port", "Port", "TCP port of the camera (0: the plug-in's default, 80)", 0,
                         65535, 0, flags()));
    g_object_class_install_property(
        object, PROP_CHANNEL,
        g_param_spec_string("channel", "Channel",
                            "Camera name sent in the request (empty: the plug-in's default, "
                            "\"right\")",
                            "", flags()));
    g_object_class_install_property(object, PROP_USER,
                                    g_param_spec_string("user", "User",
                                                        "The camera's login (with password-file)",
                                                        "", flags()));
    g_object_class_install_property(
        object, PROP_PASSWORD_FILE,
        g_param_spec_string("password-file", "Password file",
                            "File whose first line is the password of user", "", flags()));
    g_object_class_install_property(
        object, PROP_CONFIG,
        g_param_spec_string("config", "Camera file",
                            "Folder holding VdmHalden.ini, or that file (with device)", "",
                            flags()));
    g_object_class_install_property(
        object, PROP_DEVICE,
        g_param_spec_string("device", "Device", "Id of a camera of the camera file (config)", "",
                            flags()));
    // The upper limit equals the one applyUrl sets for fps in the URL; 0 leaves the choice to the
    // URL or the plug-in.
    g_object_class_install_property(
        object, PROP_FPS,
        g_param_spec_int("fps", "Frame rate",
                         "Frames per second asked of the camera (0: the plug-in's default, 20)", 0,
                         1000, 0, flags()));
    g_object_class_install_property(
        object, PROP_URL,
        g_param_spec_string("url", "URL",
                            "The camera as http://[USER@]HOST[:PORT][/...][?camera=NAME&fps=N] "
                            "(instead of ip; properties that are set win)",
                            "", flags()));
    // -1 stands for not set because 0 already means no limit.
    g_object_class_install_property(
        object, PROP_FIRST_PICTURE_TIMEOUT,
        g_param_spec_int("first-picture-timeout", "First-picture timeout",
                         "Seconds a start waits for the first picture (-1: the plug-in's "
                         "default, 10; 0: no limit)",
                         -1, 86400, -1, flags()));
    gst_element_class_set_static_metadata(
        element, "Halden camera source", "Source/Video/Network",
        "RGB pictures of a Halden network camera, through the host SDK and the VdmHalden "
        "plug-in",
        "Halden");
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    // start and stop frame a run, and create is called repeatedly on the streaming thread in
    // between. unlock comes from another thread to get create to return, and unlock_stop must
    // follow before create can capture again.
    base->start = start;
    base->stop = stop;
    base->unlock = unlock;
    base->unlock_stop = unlockStop;
    base->negotiate = negotiate;
    base->query = query;
    push->create = create;
}

static void gst_halden_src_init(GstHaldenSrc* self) {
    self->source = new gsthalden::Source();
    // A live source produces nothing in PAUSED, so the capture begins when the pipeline plays. The
    // time format goes with the buffer timestamps, which create() sets itself as running time.
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}
