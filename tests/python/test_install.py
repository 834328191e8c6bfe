"""The package as `cmake --install` puts it into a prefix: importable from
the prefix's site-packages, with the prefix's plug-in."""

import os
import subprocess
import sys

SCRIPT = """
import sys, halden
camera = halden.Camera(ip="127.0.0.1", port=int(sys.argv[1]))
with camera.capture() as frames:
    frame = frames.read(timeout=30)
print(halden.__file__)
print(camera.plugin_file)
print(frame.sequence, frame.array.shape)
"""


def test_installed_package_captures(camsim, tmp_path):
    build = os.environ["HALDEN_BUILD_DIR"]
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                   capture_output=True)
    site = prefix / os.environ["HALDEN_PYTHON_INSTALL_DIR"]
    camera = camsim("--size", "64x48")
    # Nothing of the build tree on the way: only the prefix's site-packages.
    env = {"PATH": os.environ["PATH"], "PYTHONPATH": str(site)}
    env.update({k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS")})
    result = subprocess.run([sys.executable, "-c", SCRIPT, str(camera.port)], env=env,
                            capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    module, plugin, picture = result.stdout.splitlines()
    assert module == str(site / "halden" / "__init__.py")
    assert plugin == str(prefix / "lib" / "halden" / "plugins" / "libVdmHalden.so")
    assert picture == "1 (48, 64, 3)"
