"""Pictures of a simulated camera through halden: equal to what `mxpeg
capture` writes for the same stream, over the picture's own buffer, with the
plug-in's numbers, times and CTX texts."""

import datetime
import json
import os

import numpy as np

import halden
from conftest import read_ppm, run_mxpeg

FRAMES = 30


def test_pictures_equal_those_of_mxpeg_capture(camsim, tmp_path):
    # Every client of a camera gets the same stream from its own frame 0, so
    # the pictures of one sequence number must be equal byte for byte.
    camera = camsim("--size", "176x144")
    out = tmp_path / "cap"
    run_mxpeg("capture", "--ip", "127.0.0.1", "--port", camera.port, "--channel", "yard",
              "--fps", 50, "--frames", FRAMES, "--format", "ppm", "-o", out, "-q")
    expected = {}
    with open(out / "pictures.jsonl") as index:
        for line in index:
            entry = json.loads(line)
            expected[entry["sequence"]] = (out / entry["file"], entry["ctx"])

    compared = 0
    with halden.Camera(ip="127.0.0.1", port=camera.port, channel="yard", fps=50) as cam:
        with cam.capture() as frames:
            assert (frames.width, frames.height) == (176, 144)
            for frame in frames:
                if frame.sequence in expected:
                    path, ctx = expected[frame.sequence]
                    width, height, pixels = read_ppm(path)
                    assert (frame.width, frame.height) == (width, height)
                    assert frame.array.shape == (height, width, 3)
                    assert frame.array.tobytes() == pixels, f"picture {frame.sequence} differs"
                    assert frame.ctx == ctx
                    compared += 1
                if frame.sequence >= FRAMES:
                    break
    # Both read at 50 frames/s with room to spare; a drop on either side
    # only removes that picture from the comparison.
    assert compared >= FRAMES // 2, f"only {compared} pictures in common"


def test_array_is_a_view_of_the_pictures_own_buffer(camsim):
    camera = camsim("--size", "96x64")
    kept = []
    with halden.Camera(ip="127.0.0.1", port=camera.port, fps=100) as cam:
        with cam.capture() as frames:
            for _ in range(20):
                frame = frames.read(timeout=30)
                array = frame.array
                assert array.base is frame
                assert array.ctypes.data == frame._pixel_address
                assert frame.array.ctypes.data == array.ctypes.data  # no copy per access
                assert array.dtype == np.uint8 and array.shape == (64, 96, 3)
                assert array.strides[1:] == (3, 1)
                assert not array.flags.writeable
                kept.append((array, array.copy()))
                del frame
    # The frames, the capture and the camera are gone; each array holds its
    # picture: had its buffer gone back to the decoder, later pictures would
    # have been written into it.
    for number, (array, copy) in enumerate(kept):
        assert np.array_equal(array, copy), f"picture {number + 1} changed"
    assert any(not np.array_equal(kept[0][1], c) for _, c in kept[1:]), "the scene never moved"


def test_numbers_times_and_ctx(camsim):
    camera = camsim("--size", "64x48")
    before = datetime.datetime.now(datetime.timezone.utc)
    with halden.Camera(ip="127.0.0.1", port=camera.port, channel="gate", fps=40) as cam:
        with cam.capture() as frames:
            got = [frames.read(timeout=30) for _ in range(25)]
    after = datetime.datetime.now(datetime.timezone.utc)
    sequences = [f.sequence for f in got]
    assert sequences == sorted(set(sequences)) and sequences[0] == 1
    for frame in got:
        assert frame.time.tzinfo is not None and frame.time.utcoffset() == datetime.timedelta(0)
        assert before <= frame.time <= after
        # The simulated camera writes CTX on its frames 0, 10, 20, ...;
        # picture n is frame n - 1. Pictures lost before it are counted.
        index = frame.sequence - 1
        assert frame.ctx == (f"camera=gate\nframe={index}\n" if index % 10 == 0 else "")
        assert frame.dropped == frame.sequence - 1 - got.index(frame)
    assert [f.time for f in got] == sorted(f.time for f in got)


def test_camera_that_ends_the_stream_ends_the_iteration(camsim):
    # A stream of 6 frames gives 6 pictures (each is handed on at its end
    # marker); then the capture has ended.
    camera = camsim("--size", "64x48", "--fault", "finite", "--fault-after", 6)
    with halden.Camera(ip="127.0.0.1", port=camera.port) as cam:
        frames = cam.capture()
        assert [f.sequence for f in frames] == [1, 2, 3, 4, 5, 6]
        assert frames.read(timeout=5) is None
        assert not frames.running
        frames.close()


def test_url_gives_the_same_camera_as_parameters(camsim):
    camera = camsim("--size", "64x48")
    cam = halden.Camera(f"http://127.0.0.1:{camera.port}/?channel=porch&fps=30")
    properties = cam.device.properties
    assert properties["Ip"] == "127.0.0.1" and properties["Port"] == camera.port
    assert properties["Channel"] == "porch" and properties["FrameRate"] == 30
    with cam.capture() as frames:
        assert frames.read(timeout=30).ctx == "camera=porch\nframe=0\n"
    cam.close()
    assert cam.closed
    assert os.path.basename(cam.plugin_file) == "libVdmHalden.so"
