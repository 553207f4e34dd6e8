"""`pip install --no-build-isolation .` into a fresh virtual environment, with
the build tree the tests run from as the backend's build directory (so that
nothing is compiled again and no package index is asked)."""

import os
import subprocess
import sys

import pytest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))


def test_pip_installs_the_package_with_one_version(tmp_path, tessalc):
    build_dir = os.path.dirname(os.path.abspath(os.environ["PYTHONPATH"].split(os.pathsep)[0]))
    environment = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(environment)],
                   check=True)
    python = str(environment / "bin" / "python")
    clean = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "PIP_INDEX_URL")}
    clean["PIP_NO_INDEX"] = "1"
    installed = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                                "--config-settings", f"build-dir={build_dir}", SOURCE],
                               env=clean, capture_output=True, text=True)
    if installed.returncode != 0 and "No module named pip" in installed.stderr:
        pytest.skip("pip is not installed (python3-pip)")
    assert installed.returncode == 0, installed.stdout + installed.stderr
    shown = subprocess.run(
        [python, "-c", "import importlib.metadata, tessal; "
                       "print(tessal.__version__, importlib.metadata.version('tessal'), tessal.__file__)"],
        env=clean, cwd=tmp_path, check=True, capture_output=True, text=True).stdout.split()
    version = subprocess.run([tessalc, "--version"], check=True, capture_output=True, text=True).stdout.split()[-1]
    assert shown[:2] == [version, version]
    assert shown[2].startswith(str(environment))
    requires = subprocess.run([python, "-c", "import importlib.metadata; print(importlib.metadata.requires('tessal'))"],
                              env=clean, cwd=tmp_path, check=True, capture_output=True, text=True).stdout
    assert "numpy" in requires
