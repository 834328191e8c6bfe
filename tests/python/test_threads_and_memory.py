"""Many cameras read on threads at once, and no leak over 10,000 frames."""

import gc
import os
import sys
import threading
import tracemalloc

import halden

CAMERAS = 8
PICTURES = 40


def test_many_cameras_on_threads(camsim):
    camera = camsim("--size", "64x48")
    results, errors = {}, []

    def read(number):
        try:
            with halden.Camera(ip="127.0.0.1", port=camera.port, channel=f"cam{number}",
                               fps=100) as cam:
                with cam.capture() as frames:
                    results[number] = [(f.sequence, f.ctx, f.array.copy())
                                       for f in (frames.read(timeout=60)
                                                 for _ in range(PICTURES))]
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=read, args=(n,)) for n in range(CAMERAS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    assert sorted(results) == list(range(CAMERAS))
    for number, pictures in results.items():
        sequences = [s for s, _, _ in pictures]
        assert sequences == sorted(set(sequences)) and sequences[0] == 1
        # Each camera's CTX names its own channel: no picture crossed over.
        texts = [ctx for _, ctx, _ in pictures if ctx]
        assert texts and all(t.startswith(f"camera=cam{number}\n") for t in texts)
    # Each channel is its own scene.
    first = [pictures[0][2] for pictures in results.values()]
    assert all((a != b).any() for i, a in enumerate(first) for b in first[i + 1:])


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_no_leak_over_ten_thousand_frames(camsim):
    # Small pictures as fast as the plug-in reads them: seconds for 10,000.
    # A frame that stayed alive would keep its host image (9 KiB of pixels)
    # and its Python objects.
    camera = camsim("--size", "64x48", "--fps", 0)
    with halden.Camera(ip="127.0.0.1", port=camera.port) as cam:
        with cam.capture() as frames:
            def read(count):
                last = None
                for _ in range(count):
                    frame = frames.read(timeout=60)
                    assert frame.array[0, 0].shape == (3,)
                    frame.time, frame.ctx, frame.sequence, frame.dropped
                    last = frame
                return last

            read(500)  # buffers, caches and the allocator settle
            gc.collect()
            tracemalloc.start()
            traced_before = tracemalloc.get_traced_memory()[0]
            rss_before = rss_bytes()
            last = read(10_000)
            gc.collect()
            traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
            rss_growth = rss_bytes() - rss_before
            tracemalloc.stop()
            assert last.sequence >= 10_500
            assert sys.getrefcount(last) == 2  # `last` and the call's argument
            array = last.array
            assert sys.getrefcount(last) == 3  # the array holds its frame
            del array
            assert sys.getrefcount(last) == 2
    assert traced_growth < 256 * 1024, f"Python memory grew by {traced_growth} bytes"
    if not os.environ.get("HALDEN_ASAN"):  # ASan's quarantine keeps freed memory
        assert rss_growth < 16 * 1024 * 1024, f"RSS grew by {rss_growth} bytes"
