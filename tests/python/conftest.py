"""Fixtures of the halden tests: simulated cameras (mxpeg camsim) on
loopback, the mxpeg program as the oracle, PPM files read back."""

import os
import re
import signal
import subprocess

import pytest

MXPEG = os.environ.get("MXPEG_BINARY", "mxpeg")


def run_mxpeg(*args, check=True, timeout=120):
    result = subprocess.run([MXPEG, *map(str, args)], capture_output=True, text=True,
                            timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"mxpeg {' '.join(map(str, args))} exited {result.returncode}:\n"
                             f"{result.stderr}")
    return result


class Camsim:
    """`mxpeg camsim` as a child process; `port` once it listens."""

    def __init__(self, *args):
        self.process = subprocess.Popen([MXPEG, "camsim", "--port", "0", "--seconds", "240",
                                         *map(str, args)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline()
        found = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not found:
            self.stop()
            raise AssertionError(f"camsim did not start: {line!r} {self.process.stderr.read()}")
        self.port = int(found.group(1))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def camsim():
    """camsim(*args) starts a simulated camera with those options."""
    started = []

    def start(*args):
        camera = Camsim(*args)
        started.append(camera)
        return camera

    yield start
    for camera in started:
        camera.stop()


def read_ppm(path):
    """(width, height, pixel bytes) of a binary PPM file."""
    with open(path, "rb") as file:
        data = file.read()
    found = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    assert found, f"{path} is not a binary PPM file"
    width, height = int(found.group(1)), int(found.group(2))
    pixels = data[found.end():]
    assert len(pixels) == width * height * 3, f"{path}: {len(pixels)} pixel bytes"
    return width, height, pixels
