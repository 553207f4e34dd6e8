"""The package's build backend: `pip install .` configures and builds the
Python module through CMake, installs the package's files into a staging
directory and packs them as a wheel. It uses nothing beyond the standard
library, CMake and the compiler, so that it works with `--no-build-isolation`
on a machine without a package index.

Settings (pip's `-C key=value` / `--config-settings`):
  build-dir   the CMake build directory; an existing one (such as
              build/release) is reused as it is configured, a new one is
              configured for the running interpreter. Default: build/wheel.
  jobs        parallel build jobs (default: the processor count).
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11: Debian's python3-tomli
    import tomli as tomllib

_SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))


def _project():
    with open(os.path.join(_SOURCE, "pyproject.toml"), "rb") as file:
        return tomllib.load(file)["project"]


def _version():
    """The version of the project() command in CMakeLists.txt, tessalc's and the module's."""
    with open(os.path.join(_SOURCE, "CMakeLists.txt"), encoding="utf-8") as file:
        match = re.search(r"project\(\s*tessal\s+VERSION\s+([0-9][0-9.]*)", file.read())
    if match is None:
        raise RuntimeError("CMakeLists.txt has no project(tessal VERSION ...)")
    return match.group(1)


def _metadata():
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {_version()}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Requires-Dist: {requirement}" for requirement in project.get("dependencies", [])]
    return "\n".join(lines) + "\n"


def _tag():
    interpreter = f"{sys.implementation.name[:2]}{sys.version_info.major}{sys.version_info.minor}"
    platform = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return f"{interpreter}-{interpreter}-{platform}"


def _dist_info():
    return f"tessal-{_version()}.dist-info"


def _write_dist_info(directory):
    path = os.path.join(directory, _dist_info())
    os.makedirs(path, exist_ok=True)
    files = {
        "METADATA": _metadata(),
        "WHEEL": f"Wheel-Version: 1.0\nGenerator: tessal_build\nRoot-Is-Purelib: false\nTag: {_tag()}\n",
    }
    for name, text in files.items():
        with open(os.path.join(path, name), "w", encoding="utf-8") as file:
            file.write(text)
    return os.path.basename(path)


def _run(command):
    print("+", " ".join(command), file=sys.stderr, flush=True)
    subprocess.run(command, check=True, stdout=sys.stderr)


def _cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as file:
        for line in file:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def _build_package(settings, staging):
    """Builds the module and installs the package into `staging`; returns the
    directory that holds the installed `tessal` package."""
    build_dir = os.path.join(_SOURCE, settings.get("build-dir") or os.path.join("build", "wheel"))
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure = ["cmake", "-S", _SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython_EXECUTABLE={sys.executable}", "-DTESSAL_BUILD_TESTS=OFF",
                     "-DTESSAL_BUILD_BENCHMARKS=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        _run(configure)
    jobs = settings.get("jobs") or str(os.cpu_count() or 1)
    _run(["cmake", "--build", build_dir, "--target", "tessal_python", "--parallel", jobs])
    _run(["cmake", "--install", build_dir, "--component", "python", "--prefix", staging])
    site = _cache_value(build_dir, "TESSAL_PYTHON_INSTALL_DIR")
    package = os.path.join(staging, site or "", "tessal")
    if site is None or not os.path.isdir(package):
        raise RuntimeError(f"{build_dir} did not build the Python package (see CMake's 'Python package:' line)")
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    if not os.path.exists(os.path.join(package, "_tessal" + suffix)):
        built = [name for name in os.listdir(package) if name.startswith("_tessal.")]
        raise RuntimeError(f"{build_dir} built {', '.join(built) or 'no module'} for another Python; "
                           f"{sys.executable} needs _tessal{suffix}")
    return os.path.dirname(package)


def _record_line(path, arcname):
    with open(path, "rb") as file:
        data = file.read()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    settings = dict(config_settings or {})
    with tempfile.TemporaryDirectory(prefix="tessal-wheel-") as staging:
        root = _build_package(settings, staging)
        dist_info = _write_dist_info(root)
        name = f"tessal-{_version()}-{_tag()}.whl"
        records = []
        with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
            for top in ("tessal", dist_info):
                for directory, subdirectories, files in os.walk(os.path.join(root, top)):
                    subdirectories.sort()
                    for file in sorted(files):
                        if file.endswith(".pyc"):
                            continue
                        path = os.path.join(directory, file)
                        arcname = os.path.relpath(path, root).replace(os.sep, "/")
                        wheel.write(path, arcname)
                        records.append(_record_line(path, arcname))
            record = f"{dist_info}/RECORD"
            wheel.writestr(record, "\n".join(records + [f"{record},,"]) + "\n")
    return name
