#!/usr/bin/python3
"""The cost per picture of capturing through the Python package against
`mxpeg capture`: whole processes, each pinned to one core, reading the same
simulated camera (pinned to another core) in the same run.

    PYTHONPATH=build/default/python bench/python_capture.py [--build build/default]
        [--size 640x480] [--fps 100] [--frames 500] [--runs 3]

Prints per consumer the pictures it got and the CPU time (user + system) of
its whole process per picture, the median of the runs. The consumers:
mxpeg capture --format ppm into a folder in /dev/shm; the Python path
touching each frame's array (halden.Camera, capture(), f.array); the Python
path writing each picture as a PPM file into /dev/shm as capture does.
"""

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

PYTHON_READ = """
import sys, halden
n = 0
with halden.Camera(ip="127.0.0.1", port=int(sys.argv[1]), fps=int(sys.argv[2])) as camera:
    with camera.capture() as frames:
        for frame in frames:
            frame.array[0, 0, 0]
            n += 1
            if n == int(sys.argv[3]):
                break
print(n)
"""

PYTHON_PPM = """
import sys, halden
n = 0
out = sys.argv[4]
with halden.Camera(ip="127.0.0.1", port=int(sys.argv[1]), fps=int(sys.argv[2])) as camera:
    with camera.capture() as frames:
        for frame in frames:
            n += 1
            with open(f"{out}/frame-{n:06d}.ppm", "wb") as file:
                file.write(b"P6\\n%d %d\\n255\\n" % (frame.width, frame.height))
                file.write(frame.array)
            if n == int(sys.argv[3]):
                break
print(n)
"""


def cpu_of(command, env=None):
    """(CPU seconds of the whole child process, its standard output)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run(command, capture_output=True, text=True, env=env, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--fps", type=int, default=100)
    parser.add_argument("--frames", type=int, default=500)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--core", type=int, default=1, help="the consumers' core")
    parser.add_argument("--camera-core", type=int, default=0)
    args = parser.parse_args()

    mxpeg = os.path.join(args.build, "tools", "mxpeg", "mxpeg")
    env = dict(os.environ, PYTHONPATH=os.path.join(args.build, "python"))
    pin = ["taskset", "-c", str(args.core)]
    camsim = subprocess.Popen(["taskset", "-c", str(args.camera_core), mxpeg, "camsim",
                               "--port", "0", "--size", args.size, "--seconds", "3600"],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = re.match(r"listening on [^:]+:(\d+)", camsim.stdout.readline()).group(1)
        consumers = {
            "mxpeg capture --format ppm": lambda out: pin + [
                mxpeg, "capture", "--ip", "127.0.0.1", "--port", port, "--fps", str(args.fps),
                "--frames", str(args.frames), "--format", "ppm", "-q", "-o", out],
            "python, f.array touched": lambda out: pin + [
                sys.executable, "-c", PYTHON_READ, port, str(args.fps), str(args.frames)],
            "python, PPM files written": lambda out: pin + [
                sys.executable, "-c", PYTHON_PPM, port, str(args.fps), str(args.frames), out],
        }
        results = {name: [] for name in consumers}
        for _ in range(args.runs):
            for name, command in consumers.items():
                out = tempfile.mkdtemp(dir="/dev/shm", prefix="halden-bench-")
                try:
                    cpu, stdout = cpu_of(command(out), env)
                    pictures = (len([f for f in os.listdir(out) if f.endswith(".ppm")])
                                if name.startswith("mxpeg") else int(stdout.split()[-1]))
                finally:
                    shutil.rmtree(out)
                results[name].append((cpu / pictures, pictures, cpu))
        print(f"camera: simulated, {args.size}, {args.fps} frames/s asked, {args.frames} "
              f"pictures per run, {args.runs} runs; consumers on core {args.core}")
        for name, runs in results.items():
            per = statistics.median(r[0] for r in runs)
            pictures = min(r[1] for r in runs)
            print(f"{name:30s} {per * 1e3:7.3f} ms CPU per picture (median; "
                  f"at least {pictures} pictures, {statistics.median(r[2] for r in runs):.2f} s "
                  "CPU per run)")
    finally:
        camsim.terminate()
        camsim.wait()


if __name__ == "__main__":
    main()
