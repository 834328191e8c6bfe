"""The exceptions and the warning category of the halden package."""

import builtins

__all__ = ["Error", "CameraError", "AuthenticationError", "TimeoutError", "StreamError",
           "ConfigWarning"]


class Error(Exception):
    """A failure of the halden package.

    ``message`` is the whole text (it names the camera or the file first),
    ``code`` the host SDK's error code (negative; 0 when the failure was
    found by the package itself).
    """

    def __init__(self, message, code=0):
        super().__init__(message)
        self.message = message
        self.code = code

    def __str__(self):
        return self.message


class CameraError(Error):
    """A camera failed: it could not be connected, the capture did not start
    or ended with an error, or the camera file is wrong."""


class AuthenticationError(CameraError):
    """The camera refused the login, or asked for one that was not given."""


class TimeoutError(CameraError, builtins.TimeoutError):
    """No picture came in time: within a read's timeout, before the
    first-picture timeout of a start, or within the plug-in's receive
    timeout. Also a builtins.TimeoutError."""

    def __init__(self, message, code=0):
        # OSError would take two arguments as (errno, strerror).
        builtins.TimeoutError.__init__(self, message)
        self.message = message
        self.code = code


class StreamError(Error):
    """A stream file or recording folder cannot be read or holds no picture."""


class ConfigWarning(UserWarning):
    """What the plug-in passes over in a camera file (with the file and line)."""


for _cls in (Error, CameraError, AuthenticationError, TimeoutError, StreamError, ConfigWarning):
    _cls.__module__ = "halden"
del _cls
