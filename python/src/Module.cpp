// The extension module halden._halden: the native classes behind the
// package's Camera, its captures, frames and decodings. The public API and
// its documentation are in halden/__init__.py and halden/__init__.pyi.

#include <algorithm>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <VCore.h>
#include <VMedia.h>

#include "Native.h"

namespace halden {

namespace {

// A view of the picture's own pixels, read-only, whose base is the Frame:
// the host image (or the decoded buffer) lives as long as the array does.
py::array frameArray(const py::object& self) {
    const Frame& frame = self.cast<const Frame&>();
    const auto height = static_cast<py::ssize_t>(frame.height);
    const auto width = static_cast<py::ssize_t>(frame.width);
    // Shape is rows, columns, colours, and the strides step over padding: with 2048 bytes a row,
    // row 2 starts at byte 4096 even if the picture needs only 1920. Passing self as the base
    // makes numpy refer to the pixels instead of copying them, and keeps the Frame alive.
    py::array array(py::dtype::of<std::uint8_t>(), {height, width, py::ssize_t{3}},
                    {static_cast<py::ssize_t>(frame.bytesPerRow), py::ssize_t{3}, py::ssize_t{1}},
                    frame.pixels, self);
    // pybind11 marks an array writable when its base is not itself an array, so the flag is
    // cleared by hand.
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return array;
}

py::object frameTime(const Frame& frame) {
    if (!frame.timeMicros) {
        return py::none();
    }
    const py::module_ datetime = py::module_::import("datetime");
    const py::object utc = datetime.attr("timezone").attr("utc");
    const py::object epoch = datetime.attr("datetime")(1970, 1, 1, 0, 0, 0, 0, utc);
    // Whole microseconds are added to the epoch, so no floating-point rounding enters: 1500000
    // gives 00:00:01.5 on 1 January 1970, UTC.
    return epoch + datetime.attr("timedelta")(0, 0, *frame.timeMicros);
}

// The address of the pixels as the owner gives them out: the host image's
// data (VImageGetData), or the decoded buffer.
std::uintptr_t pixelAddress(const Frame& frame) {
    // A captured picture has a host image, a decoded one its own buffer. The image is asked afresh
    // rather than trusting frame.pixels, so the two can be compared; 0 means the image gave no
    // data.
    if (frame.image != nullptr) {
        const void* pixels = nullptr;
        size_t size = 0;
        if (VImageGetData(frame.image, &pixels, &size) < 0) {
            return 0;
        }
        return reinterpret_cast<std::uintptr_t>(pixels);
    }
    return reinterpret_cast<std::uintptr_t>(frame.buffer.get());
}

// Parts that are not known are left out, for example "<halden.Frame 640x480 sequence=5
// dropped=2>". The CTX text goes through Python's repr, so quotes and line breaks in it appear
// escaped.
std::string frameRepr(const Frame& frame) {
    std::string text =
        "<halden.Frame " + std::to_string(frame.width) + "x" + std::to_string(frame.height);
    if (frame.sequence) {
        text += " sequence=" + std::to_string(*frame.sequence);
    }
    if (frame.dropped) {
        text += " dropped=" + std::to_string(*frame.dropped);
    }
    if (!frame.ctx.empty()) {
        text += " ctx=" + py::repr(py::str(frame.ctx)).cast<std::string>();
    }
    return text + ">";
}

// Turns the property texts into Python values by their declared type: "true" becomes True and any
// other Boolean text False, an Int32 of "25" becomes 25, and other types stay text. An Int32 that
// does not begin with a number makes std::stoll throw.
py::dict describe(const hostapp::DeviceDescription& device) {
    py::dict properties;
    for (const hostapp::DeviceProperty& property : device.properties) {
        if (property.type == "Boolean") {
            properties[py::str(property.key)] = py::bool_(property.value == "true");
        } else if (property.type == "Int32") {
            properties[py::str(property.key)] = py::int_(std::stoll(property.value));
        } else {
            properties[py::str(property.key)] = py::str(property.value);
        }
    }
    py::dict result;
    result["id"] = device.id;
    result["display_name"] = device.displayName;
    result["make"] = device.make;
    result["properties"] = properties;
    return result;
}

// A missing key and a value of None mean the same: not given. A value that does not convert to
// text raises instead of being ignored.
std::optional<std::string> optionalText(const py::dict& options, const char* key) {
    if (!options.contains(key) || options[key].is_none()) {
        return std::nullopt;
    }
    return options[key].cast<std::string>();
}

// Same rule as optionalText(). Zero is a given value and stays distinct from an absent one.
std::optional<int> optionalInt(const py::dict& options, const char* key) {
    if (!options.contains(key) || options[key].is_none()) {
        return std::nullopt;
    }
    return options[key].cast<int>();
}

// Texts not given become empty strings, while numbers stay optional, so a port of 0 is not
// confused with no port. Keys that are not asked for here are passed over without an error.
hostapp::CameraParameters parameters(const py::dict& options) {
    hostapp::CameraParameters p;
    p.ip = optionalText(options, "ip").value_or("");
    p.port = optionalInt(options, "port");
    p.channel = optionalText(options, "channel").value_or("");
    p.full = options.contains("full") && options["full"].cast<bool>();
    p.fps = optionalInt(options, "fps");
    p.id = optionalText(options, "id").value_or("");
    p.displayName = optionalText(options, "display_name").value_or("");
    p.user = optionalText(options, "user").value_or("");
    // The interpreter's own string cannot be wiped; this side's copy is.
    if (std::optional<std::string> password = optionalText(options, "password")) {
        // The password is copied into its own type first; the temporary string is overwritten with
        // zeros before it is released.
        p.password = secret::SecretBytes(*password);
        std::fill(password->begin(), password->end(), '\0');
    }
    p.firstPictureTimeout = optionalInt(options, "first_picture_timeout");
    p.colour = optionalText(options, "colour").value_or("");
    return p;
}

} // namespace

} // namespace halden

PYBIND11_MODULE(_halden, m) {
    using namespace halden;
    m.doc() = "The native part of the halden package; use the package itself.";
    // numpy's C API is looked up once, in a function-local static: done here,
    // under the import, so that threads making their first arrays at once
    // do not wait for that static's guard while holding the GIL.
    (void)py::dtype::of<std::uint8_t>();
    // Registered while the module is imported, so the calls below already raise the package's own
    // exceptions.
    registerErrors(m);

    // Held by shared_ptr because read() and next() hand frames out that way, and a numpy array can
    // keep its Frame beyond the capture or decoding it came from. No constructor is bound, so
    // Python code only receives frames.
    py::class_<Frame, std::shared_ptr<Frame>>(m, "Frame", R"(One picture of a capture or a decoding.

Frames are immutable. ``array`` views the picture's own pixel buffer
(no copy): it stays valid for as long as the array or the frame lives.)")
        .def_property_readonly("array", &frameArray,
                               "The picture as a read-only (height, width, 3) uint8 numpy array "
                               "of R, G, B over the picture's own buffer (no copy); its base is "
                               "this frame. ``array.copy()`` gives a writable one.")
        .def_property_readonly(
            "width", [](const Frame& f) { return f.width; }, "Width in pixels.")
        .def_property_readonly(
            "height", [](const Frame& f) { return f.height; }, "Height in pixels.")
        .def_property_readonly(
            "sequence", [](const Frame& f) { return f.sequence; },
            "The picture's number: since the start of the capture (1 for the first; the "
            "pictures the plug-in dropped are skipped), or the frame's position in a decoded "
            "stream. None when the plug-in gave none.")
        .def_property_readonly(
            "dropped", [](const Frame& f) { return f.dropped; },
            "Pictures lost before this one: dropped by the plug-in's frame queue while the "
            "reader was slow, or frames that could not be decoded. None when the plug-in gave "
            "no count.")
        .def_property_readonly("time", &frameTime,
                               "When the picture arrived, as an aware datetime in UTC: the "
                               "host's clock when the plug-in handed it over, or the time "
                               "of a recording's index line. None for a stream file.")
        .def_property_readonly(
            "ctx",
            [](const Frame& f) {
                // Decoded by hand because pybind11's own conversion of std::string raises an error
                // on bytes that are not UTF-8; "replace" puts a replacement character there
                // instead.
                PyObject* text = PyUnicode_DecodeUTF8(
                    f.ctx.data(), static_cast<py::ssize_t>(f.ctx.size()), "replace");
                if (text == nullptr) {
                    // Python has already set its error; this carries it through the C++ frames.
                    throw py::error_already_set();
                }
                // The call above returned a new reference, and steal takes it over without adding
                // another, which would leak the string.
                return py::reinterpret_steal<py::str>(text);
            },
            "The CTX text of the picture's own frame ('' when it had none; bytes that are not "
            "UTF-8 are replaced).")
        .def_property_readonly("_pixel_address", &pixelAddress,
                               "Where the owner of the pixels keeps them (for tests).")
        .def("__repr__", &frameRepr);

    // No constructor is bound: a capture comes from _Camera.capture(), which has already started
    // it, so width and height are known when Python gets the object.
    py::class_<Capture, std::shared_ptr<Capture>>(m, "Capture", R"(A running capture of a camera.

Iterate it for Frame objects until the camera ends the stream; ``read``
waits with a timeout. Use it in a ``with`` block, or call ``close``: the
capture is stopped then, and at the latest when the object goes away or
the interpreter exits.)")
        .def("read", &Capture::read, py::arg("timeout") = py::none(),
             R"(The next picture, or None once the capture has ended.

Waits without the GIL for at most ``timeout`` seconds (None: as long as it
takes) and raises halden.TimeoutError when none came; the picture asked for
then goes to the next read. Ctrl-C raises KeyboardInterrupt. A failure of
the capture raises halden.CameraError (or a subclass) with the plug-in's
message and code; the capture has then ended.)")
        .def("__iter__", [](const py::object& self) { return self; })
        .def("__next__",
             [](Capture& self) {
                 // Waits without a limit. Null stands for the end of the stream as well as for a
                 // capture closed from elsewhere, and both end the iteration; a failure is thrown
                 // by read() itself.
                 std::shared_ptr<Frame> frame = self.read(std::nullopt);
                 if (!frame) {
                     throw py::stop_iteration();
                 }
                 return frame;
             })
        .def("close", &Capture::stop, "Stops the capture (StopCapturing); safe to call again.")
        .def("__enter__", [](const py::object& self) { return self; })
        .def("__exit__", [](Capture& self, const py::args&) { self.stop(); })
        .def_property_readonly("running", &Capture::running,
                               "Whether the capture is still going (not ended, not closed).")
        .def_property_readonly("width", &Capture::width,
                               "Width of the capture's format (the first picture's).")
        .def_property_readonly("height", &Capture::height,
                               "Height of the capture's format (the first picture's).");

    // Two constructors, told apart by their arguments: a dict describes one camera to connect to,
    // two strings name a camera file and the id of a camera in it. A device from a file is shared
    // through the file's use count, a connected one belongs to its camera.
    py::class_<Camera, std::shared_ptr<Camera>>(m, "_Camera")
        .def(py::init([](const py::dict& options) {
            // The first camera creates the host and later ones share it. Each camera keeps it
            // alive through its shared_ptr.
            auto camera = std::make_shared<Camera>(Host::get(), parameters(options));
            // Reached only when the camera was opened; a constructor that throws leaves nothing in
            // the registry for the exit to close.
            registerCamera(camera);
            return camera;
        }))
        .def(py::init([](const std::string& config, const std::string& id) {
            // Reading the file can issue Python warnings, which need the GIL, so it is kept during
            // this call. It fails when cameras of another file are still open.
            auto camera = std::make_shared<Camera>(Host::get(), config, id);
            registerCamera(camera);
            return camera;
        }))
        .def("capture", &Camera::capture)
        .def("close", &Camera::close)
        .def_property_readonly("closed", &Camera::closed)
        .def_property_readonly("name", &Camera::name)
        .def_property_readonly("description",
                               [](const Camera& c) { return describe(c.description()); })
        .def_property_readonly("plugin_file",
                               [](const Camera& c) { return c.host().pluginFile(); });

    // Constructing one starts its thread at once, before the first iteration. The optional numbers
    // are the start and end in milliseconds and apply to recording folders only; the last argument
    // picks the JFIF colour formula instead of the camera's.
    py::class_<Decoding, std::shared_ptr<Decoding>>(
        m, "Decoding", R"(The frames of a stream file or a recording folder.

Iterate it for Frame objects; the decoding runs on a thread of its own a few
pictures ahead. Use it in a ``with`` block or call ``close`` to stop early.)")
        .def(py::init<const std::string&, std::optional<std::int64_t>, std::optional<std::int64_t>,
                      bool>())
        .def("__iter__", [](const py::object& self) { return self; })
        .def("__next__",
             [](Decoding& self) {
                 // Null after the last picture or after close() becomes StopIteration. An error of
                 // the decoding thread is raised here, after the pictures decoded before it.
                 std::shared_ptr<Frame> frame = self.next();
                 if (!frame) {
                     throw py::stop_iteration();
                 }
                 return frame;
             })
        .def(
            "close",
            [](Decoding& self) {
                // close() joins the decoding thread, which can take as long as the step it is in.
                // Unlike Capture::stop(), it does not release the GIL itself, so this is done here
                // to let other Python threads run.
                py::gil_scoped_release noGil;
                self.close();
            },
            "Stops the decoding; safe to call again.")
        .def("__enter__", [](const py::object& self) { return self; })
        .def("__exit__",
             [](Decoding& self, const py::args&) {
                 // Released for the same join as in close. Nothing is returned, so an exception
                 // raised inside the with block goes on to the caller.
                 py::gil_scoped_release noGil;
                 self.close();
             })
        .def_property_readonly("failures", &Decoding::failures,
                               "After the end: frames of the input that gave no picture.")
        .def_property_readonly("first_failure", &Decoding::firstFailure,
                               "After the end: why the first of them gave none ('' for none).");

    m.def("_devices", [](const std::string& config) {
        py::list result;
        // With no camera open, the host made here lives only for this call, and its folder goes
        // with it. The descriptions are returned by value and do not depend on it.
        for (const hostapp::DeviceDescription& device : Host::get()->fileDevices(config)) {
            result.append(describe(device));
        }
        return result;
    });
    // Runs with the GIL held, as Capture::stop() expects when it releases it. There is no way
    // back: opening a camera or listing devices afterwards raises CameraError.
    m.def("_shut_down", [] { shutDownAll(); });
}
