"""Failures as Python exceptions with the plug-in's message and code, and
the waits that Ctrl-C and timeouts end."""

import builtins
import os
import signal
import threading

import pytest

import halden


def start_error(camera, **options):
    with pytest.raises(halden.CameraError) as caught:
        halden.Camera(ip="127.0.0.1", port=camera.port, **options).capture()
    return caught.value


def test_wrong_password_and_right_one(camsim, tmp_path):
    secret = tmp_path / "password"
    secret.write_text("correct horse\n")
    camera = camsim("--user", "viewer", "--password-file", secret, "--size", "64x48")
    error = start_error(camera, user="viewer", password="wrong horse")
    assert type(error) is halden.AuthenticationError
    assert "authentication failed: camera answered HTTP 401 Unauthorized" in error.message
    assert error.code == -14
    error = start_error(camera)
    assert type(error) is halden.AuthenticationError and "authentication required" in str(error)
    cam = halden.Camera(ip="127.0.0.1", port=camera.port, user="viewer", password_file=secret)
    with cam.capture() as frames:
        assert frames.read(timeout=30).sequence == 1


def test_refused_connection(camsim):
    camera = camsim("--fault", "refuse")
    error = start_error(camera)
    assert type(error) is halden.CameraError
    assert f"Cannot connect to 127.0.0.1 port {camera.port}: Connection refused" in error.message
    assert error.code == -14


def test_camera_without_pictures(camsim):
    camera = camsim("--fault", "stall")
    error = start_error(camera, first_picture_timeout=1)
    assert type(error) is halden.TimeoutError and isinstance(error, builtins.TimeoutError)
    assert error.code == -6
    assert error.message.startswith(f"camera 127.0.0.1:{camera.port}: ")


def test_read_timeout_leaves_the_capture_usable(camsim):
    # Three frames, then the camera stays connected and silent.
    camera = camsim("--size", "64x48", "--fault", "stall-after-head", "--fault-after", 3)
    with halden.Camera(ip="127.0.0.1", port=camera.port) as cam:
        with cam.capture() as frames:
            assert [frames.read(timeout=30).sequence for _ in range(3)] == [1, 2, 3]
            for timeout in (0, 0.2):
                with pytest.raises(halden.TimeoutError) as caught:
                    frames.read(timeout=timeout)
                assert caught.value.code == -6 and "no picture within" in caught.value.message
            assert frames.running
            with pytest.raises(ValueError):
                frames.read(timeout=-1)
        assert not frames.running
        assert frames.read(timeout=0) is None


@pytest.mark.parametrize("where", ["start", "read"])
def test_ctrl_c_interrupts_the_wait(camsim, where):
    # Without a way out, both waits would last as long as the camera stays
    # silent: the start has no first-picture limit, the read no timeout.
    if where == "start":
        camera = camsim("--fault", "stall")
    else:
        camera = camsim("--size", "64x48", "--fault", "stall-after-head", "--fault-after", 1)
    cam = halden.Camera(ip="127.0.0.1", port=camera.port, first_picture_timeout=0)
    frames = cam.capture() if where == "read" else None
    if frames is not None:
        assert frames.read(timeout=30).sequence == 1
    waiting = threading.Event()
    sender = threading.Thread(target=lambda: waiting.wait(60) and
                              os.kill(os.getpid(), signal.SIGINT))
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            waiting.set()
            if frames is None:
                cam.capture()
            else:
                frames.read()
    finally:
        sender.join()
    if frames is not None:
        assert frames.running  # the interrupt ended the wait, not the capture
        frames.close()
    cam.close()


@pytest.mark.parametrize("url, why", [
    ("https://127.0.0.1/", "TLS"),
    ("rtsp://127.0.0.1/", "begins with http://"),
    ("http://viewer:secret@127.0.0.1/", "not in the URL"),
    ("http://127.0.0.1/control/faststream.jpg", "the path must be /"),
    ("http://127.0.0.1/?camera=yard", "unknown parameter camera"),
    ("http://127.0.0.1/?fps=fast", "fps=fast"),
    ("http://127.0.0.1:99999/", "port"),
    ("http://viewer@127.0.0.1/", "needs its password"),
])
def test_urls_refused(url, why):
    with pytest.raises(ValueError, match=why):
        halden.Camera(url)


def test_tls_is_refused():
    with pytest.raises(ValueError, match="TLS is not supported yet"):
        halden.Camera(ip="127.0.0.1", tls=True)
