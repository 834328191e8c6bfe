"""Halden cameras and MxPEG streams from Python.

Pictures come as numpy arrays, straight from the VdmHalden plug-in: the
package is a host application of the plug-in (loaded as a file through
the host SDK, as any host application does) and of the project's own
decoding pipeline for stream files and recordings.

    import halden

    camera = halden.Camera(ip="192.0.2.10", port=8080)
    with camera.capture() as frames:
        for frame in frames:
            print(frame.sequence, frame.time, frame.array.shape, frame.ctx)

    for frame in halden.decode("yard-rec", start="2026-12-25T03:00:00Z"):
        ...

Cameras: Camera(ip=..., ...), Camera(url), Camera.from_config(dir, id);
their capture() gives a Capture, which iterates Frame objects and has
read(timeout=). Files: decode(path_or_folder, start=, end=). Camera files:
devices(config). Failures raise CameraError, AuthenticationError,
TimeoutError (also a builtins.TimeoutError) or StreamError, each with the
plug-in's ``message`` and ``code``; the plug-in's warnings about a camera
file are ConfigWarning warnings.

Waits for a picture release the GIL, so cameras can be read on threads of
their own, and Ctrl-C interrupts them (KeyboardInterrupt). A camera is
stopped and the plug-in unplugged when the objects go away, and at exit.
"""

import atexit as _atexit
import datetime as _datetime
import urllib.parse as _urlparse

from . import _halden
from ._errors import (AuthenticationError, CameraError, ConfigWarning, Error, StreamError,
                      TimeoutError)
from ._halden import Capture, Decoding, Frame

__all__ = ["Camera", "Capture", "Frame", "Decoding", "Device", "decode", "devices", "Error",
           "CameraError", "AuthenticationError", "TimeoutError", "StreamError", "ConfigWarning"]

# The plug-in takes no longer password.
_MAX_PASSWORD = 1024


def _read_password_file(path):
    """The first line of the file, without its line end: the password stays
    out of the source, the process list and the shell history."""
    with open(path, "rb") as file:
        data = file.read(_MAX_PASSWORD + 2)
    line = data.split(b"\n", 1)[0]
    if line.endswith(b"\r"):
        line = line[:-1]
    if len(line) > _MAX_PASSWORD:
        raise ValueError(f"{path}: the password is longer than {_MAX_PASSWORD} bytes")
    if b"\0" in line:
        raise ValueError(f"{path}: the first line holds a NUL byte")
    if not line:
        raise ValueError(f"{path}: the first line is empty; no camera logs in with an empty "
                         "password")
    return line.decode("utf-8", "surrogateescape")


def _parse_url(url):
    """http://[user@]host[:port]/[?channel=NAME][&fps=N][&full=1]"""
    parts = _urlparse.urlsplit(url)
    if parts.scheme == "https":
        raise ValueError(f"{url}: TLS (https) is not supported yet; use http://")
    if parts.scheme != "http":
        raise ValueError(f"{url}: a camera URL begins with http://")
    if parts.password is not None:
        raise ValueError(f"{url}: give the password with password_file= (or password=), "
                         "not in the URL")
    if not parts.hostname:
        raise ValueError(f"{url}: no host")
    if parts.path not in ("", "/"):
        raise ValueError(f"{url}: the path must be / (the plug-in makes the stream request)")
    if parts.fragment:
        raise ValueError(f"{url}: a camera URL has no fragment")
    options = {"ip": parts.hostname}
    try:
        port = parts.port
    except ValueError:
        raise ValueError(f"{url}: the port is not a number from 1 to 65535") from None
    if port is not None:
        options["port"] = port
    if parts.username:
        options["user"] = _urlparse.unquote(parts.username)
    for key, values in _urlparse.parse_qs(parts.query, keep_blank_values=True,
                                          strict_parsing=bool(parts.query)).items():
        if len(values) != 1:
            raise ValueError(f"{url}: {key} is given more than once")
        value = values[0]
        if key == "channel":
            options["channel"] = value
        elif key == "fps":
            if not value.isdigit():
                raise ValueError(f"{url}: fps={value} is not a whole number")
            options["fps"] = int(value)
        elif key == "full":
            if value not in ("0", "1"):
                raise ValueError(f"{url}: full={value}: give 1 (full-frame stream) or 0")
            options["full"] = value == "1"
        else:
            raise ValueError(f"{url}: unknown parameter {key} (known: channel, fps, full)")
    return options


class Device:
    """A camera of a camera file, as the plug-in offers it (see devices())."""

    __slots__ = ("id", "display_name", "make", "properties")

    def __init__(self, id, display_name, make, properties):
        #: The camera's Id (the Ip when the file gives none).
        self.id = id
        #: Its DisplayName.
        self.display_name = display_name
        #: The make the plug-in reports ("Halden").
        self.make = make
        #: The device properties read through their getters, e.g.
        #: {"Ip": "192.0.2.10", "Port": 8080, "Channel": "yard", ...}.
        self.properties = properties

    def __repr__(self):
        return (f"Device(id={self.id!r}, display_name={self.display_name!r}, "
                f"make={self.make!r}, properties={self.properties!r})")


class Camera:
    """A Halden camera, connected through the VdmHalden plug-in.

    Camera(ip="192.0.2.10", port=8080, channel="yard", fps=12, user="viewer",
    password_file="~/.yard-password") gives every setting; those left out
    keep the plug-in's defaults (port 80, channel "right", 20 frames/s, the
    MxPEG stream). Camera(url) takes them from a URL:
    ``http://[user@]host[:port]/[?channel=NAME][&fps=N][&full=1]`` (the
    password never goes in the URL: give password_file= or password=).
    Camera.from_config(path, id) takes a camera of a camera file.

    Further keywords: full=True asks for the full-frame stream instead of
    MxPEG, first_picture_timeout= the seconds a start waits for its first
    picture (plug-in default 10; 0: no limit), colour="jfif" decodes with
    JFIF's colour factors instead of the camera's, id= and display_name=
    name the device. tls= is accepted only as False: TLS is not supported
    yet.

    Connecting does not touch the network; capture() does. Use the camera
    in a ``with`` block or call close(): a capture in progress is stopped
    and the device disconnected then, at the latest when the object goes
    away or the interpreter exits.
    """

    def __init__(self, url=None, *, ip=None, port=None, channel=None, user=None,
                 password_file=None, password=None, fps=None, full=False,
                 first_picture_timeout=None, colour=None, id=None, display_name=None,
                 tls=False):
        if tls:
            raise ValueError("tls=True: TLS is not supported yet")
        if url is not None:
            if ip is not None or port is not None or channel is not None:
                raise ValueError("give the camera either as a URL or by ip=, port=, channel=")
            options = _parse_url(url)
            if user is not None and "user" in options:
                raise ValueError("the user is given twice: in the URL and as user=")
            if fps is not None and "fps" in options:
                raise ValueError("the frame rate is given twice: in the URL and as fps=")
        else:
            if not ip:
                raise ValueError("no camera given: Camera(url) or Camera(ip=...)")
            options = {"ip": ip}
            if port is not None:
                options["port"] = port
            if channel is not None:
                options["channel"] = channel
        if port is not None and not (isinstance(port, int) and 1 <= port <= 65535):
            raise ValueError(f"port={port!r}: a TCP port is a whole number from 1 to 65535")
        if fps is not None:
            options["fps"] = fps
        if user is not None:
            options["user"] = user
        if password_file is not None and password is not None:
            raise ValueError("give the password either as password_file= or as password=")
        if password_file is not None:
            import os
            password = _read_password_file(os.path.expanduser(password_file))
        if password is not None:
            if "user" not in options:
                raise ValueError("a password needs a user")
            if password == "":
                raise ValueError("the password is empty")
            options["password"] = password
        elif "user" in options:
            raise ValueError(f"user {options['user']!r} needs its password: password_file= "
                             "(the password is its first line) or password=")
        options["full"] = bool(full) or options.get("full", False)
        for key, value in (("first_picture_timeout", first_picture_timeout),
                           ("colour", colour), ("id", id), ("display_name", display_name)):
            if value is not None:
                options[key] = value
        if options.get("colour") not in (None, "camera", "jfif"):
            raise ValueError(f"colour={colour!r}: camera or jfif")
        self._native = _halden._Camera(options)

    @classmethod
    def from_config(cls, config, id):
        """The camera with the Id ``id`` of a camera file: ``config`` is the
        file itself (any name) or the folder that holds VdmHalden.ini.

        The plug-in reads one camera file at a time in a process: cameras
        of a second file can be opened once those of the first are closed.
        What it passes over in the file comes as ConfigWarning warnings.
        """
        camera = cls.__new__(cls)
        camera._native = _halden._Camera(str(config), id)
        return camera

    @property
    def name(self):
        """How messages name the camera: "camera 192.0.2.10:8080" or
        "camera yard (192.0.2.10:8080)"."""
        return self._native.name

    @property
    def device(self):
        """The Device as the plug-in describes it (id, names, properties)."""
        return Device(**self._native.description)

    @property
    def plugin_file(self):
        """The plug-in library that was loaded."""
        return self._native.plugin_file

    def capture(self):
        """Starts capturing and returns the Capture (iterate it for Frame
        objects). Waits without the GIL until the first picture has come or
        the start failed (CameraError, AuthenticationError, TimeoutError with
        the plug-in's message and code); Ctrl-C ends the wait. One capture
        of a camera runs at a time."""
        return self._native.capture()

    def close(self):
        """Stops a capture in progress and disconnects the camera."""
        self._native.close()

    @property
    def closed(self):
        return self._native.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<halden.Camera {self.name}{' (closed)' if self.closed else ''}>"


def _utc_millis(value, what):
    if value is None:
        return None
    if isinstance(value, str):
        text = value[:-1] + "+00:00" if value.endswith("Z") else value
        try:
            value = _datetime.datetime.fromisoformat(text)
        except ValueError:
            raise ValueError(f"{what}={value!r} is not a time such as "
                             "2026-12-25T03:00:00Z") from None
    if not isinstance(value, _datetime.datetime):
        raise TypeError(f"{what} must be a datetime or an ISO 8601 text")
    if value.tzinfo is None:
        raise ValueError(f"{what}: a datetime needs its time zone "
                         "(for example tzinfo=datetime.timezone.utc)")
    delta = value - _datetime.datetime(1970, 1, 1, tzinfo=_datetime.timezone.utc)
    return delta // _datetime.timedelta(milliseconds=1)


def decode(path, start=None, end=None, *, colour="camera"):
    """The frames of a stream file or of a recording folder (what
    ``mxpeg record`` writes), decoded as a capture decodes them.

    Returns a Decoding: iterate it for Frame objects (``sequence`` is the
    frame's position in the stream, ``time`` the time of arrival from a
    recording's index, None for a file). ``start`` and ``end`` (aware
    datetimes or texts such as "2026-12-25T03:00:00Z") choose the frames of
    a folder that arrived from ``start`` (included) up to ``end`` (not
    included). ``colour="jfif"`` decodes with JFIF's colour factors.
    Raises StreamError when the input cannot be read or holds no frame of
    the range.
    """
    if colour not in ("camera", "jfif"):
        raise ValueError(f"colour={colour!r}: camera or jfif")
    return Decoding(str(path), _utc_millis(start, "start"), _utc_millis(end, "end"),
                    colour == "jfif")


def devices(config):
    """The cameras of a camera file as the plug-in offers them: a list of
    Device. ``config`` is the file itself or the folder that holds
    VdmHalden.ini. What the plug-in passes over in the file comes as
    ConfigWarning warnings."""
    return [Device(**d) for d in _halden._devices(str(config))]


for _cls in (Capture, Decoding, Frame):
    _cls.__module__ = "halden"
del _cls

# The captures end and the plug-in is unplugged before the interpreter goes.
_atexit.register(_halden._shut_down)
