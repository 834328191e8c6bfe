"""halden.decode of stream files and recording folders against `mxpeg
decode`, and cameras of camera files."""

import datetime
import json
import os
import warnings

import pytest

import halden
from conftest import read_ppm, run_mxpeg


def decoded_by_mxpeg(source, out, *options):
    run_mxpeg("decode", source, "-o", out, "--format", "ppm", "-q", *options)
    return sorted(out.iterdir())


def assert_equal_pictures(frames, files):
    assert len(frames) == len(files)
    for frame, path in zip(frames, files):
        width, height, pixels = read_ppm(path)
        assert (frame.width, frame.height) == (width, height)
        assert frame.array.tobytes() == pixels, f"{path.name} differs"


def test_stream_file_equals_mxpeg_decode(tmp_path):
    scene = tmp_path / "scene.mxg"
    run_mxpeg("encode", "-o", scene, "--size", "160x96", "--frames", 12, "--partial")
    files = decoded_by_mxpeg(scene, tmp_path / "out")
    frames = list(halden.decode(scene))
    assert_equal_pictures(frames, files)
    assert [f.sequence for f in frames] == list(range(1, 13))
    assert all(f.time is None and f.dropped == 0 for f in frames)
    assert frames[0].array.base is frames[0]


def test_recording_folder_with_times_and_range(camsim, tmp_path):
    camera = camsim("--size", "96x64", "--fps", 25)
    rec = tmp_path / "rec"
    run_mxpeg("record", "--ip", "127.0.0.1", "--port", camera.port, "-o", rec,
              "--seconds", 2, "-q")
    index = [json.loads(line) for name in sorted(os.listdir(rec)) if name.endswith(".jsonl")
             for line in open(rec / name)]
    assert len(index) >= 10
    frames = list(halden.decode(rec))
    assert_equal_pictures(frames, decoded_by_mxpeg(rec, tmp_path / "all"))
    assert [f.time.isoformat(timespec="milliseconds").replace("+00:00", "Z")
            for f in frames] == [line["time"] for line in index]

    # From the fourth frame's time up to the eighth's: frames 4 to 7.
    start, end = index[3]["time"], index[7]["time"]
    with halden.decode(rec, start=start, end=end) as ranged:
        part = list(ranged)
    assert_equal_pictures(part, decoded_by_mxpeg(rec, tmp_path / "range", "--from", start,
                                                 "--to", end))
    assert [f.array.tobytes() for f in part] == [f.array.tobytes() for f in frames[3:7]]
    aware = datetime.datetime.fromisoformat(start.replace("Z", "+00:00"))
    assert len(list(halden.decode(rec, start=aware, end=end))) == 4


def test_decode_failures(tmp_path):
    scene = tmp_path / "scene.mxg"
    run_mxpeg("encode", "-o", scene, "--size", "64x48", "--frames", 2)
    (tmp_path / "noise.mxg").write_bytes(b"not a stream" * 100)
    (tmp_path / "empty").mkdir()
    cases = [
        (tmp_path / "missing.mxg", {}, halden.StreamError, "cannot open"),
        (tmp_path / "noise.mxg", {}, halden.StreamError, "no MxPEG frame found"),
        (tmp_path / "empty", {}, halden.StreamError, "no segment"),
        (scene, {"start": "2026-12-25T03:00:00Z"}, ValueError, "not of a stream file"),
        (tmp_path / "empty", {"start": datetime.datetime(2026, 12, 25)}, ValueError,
         "time zone"),
        (tmp_path / "empty", {"start": "yesterday"}, ValueError, "is not a time"),
    ]
    for path, options, error, text in cases:
        with pytest.raises(error, match=text):
            list(halden.decode(path, **options))


CAMERA_FILE = """\
[Camera]
Ip = 127.0.0.1
Port = {port}
Channel = yard
Id = yard
DisplayName = "Yard, east side"
FrameRate = fast

[Camera]
Ip = 127.0.0.1
Port = {port}
Id = gate
"""


def test_camera_file(camsim, tmp_path):
    camera = camsim("--size", "64x48")
    config = tmp_path / "cameras.ini"  # any name, as the mxpeg commands take it
    config.write_text(CAMERA_FILE.format(port=camera.port))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        listed = halden.devices(config)
    assert [(d.id, d.display_name, d.properties["Channel"]) for d in listed] == [
        ("yard", "Yard, east side", "yard"), ("gate", "127.0.0.1", "right")]
    assert [str(w.message) for w in caught if w.category is halden.ConfigWarning] == [
        f"{config}:7: FrameRate = fast is not a whole number; FrameRate stays 20"]

    with halden.Camera.from_config(config, "yard") as yard:
        assert yard.name == f"camera yard (127.0.0.1:{camera.port})"
        with yard.capture() as frames:
            assert frames.read(timeout=30).ctx == "camera=yard\nframe=0\n"
        other = tmp_path / "other"
        other.mkdir()
        (other / "VdmHalden.ini").write_text(f"[Camera]\nIp = 127.0.0.1\nPort = {camera.port}\n")
        with pytest.raises(halden.CameraError, match="one camera file at a time"):
            halden.Camera.from_config(other, "127.0.0.1")
    # Once the first file's cameras are closed, another file can be used.
    with halden.Camera.from_config(other, "127.0.0.1") as cam:
        assert cam.device.properties["Port"] == camera.port
    for path, id, text in [(other, "nope", "no camera with the id nope"),
                           (tmp_path / "missing", "x", "no such camera file or folder"),
                           (tmp_path, "x", "VdmHalden.ini: no such file")]:
        with pytest.raises(halden.CameraError, match=text):
            halden.Camera.from_config(path, id)
