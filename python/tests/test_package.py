import re
import shutil
import subprocess
from pathlib import Path

import pytest

import vaskel

PACKAGE = Path(vaskel.__file__).resolve().parent
# What every Linux that runs Python has; everything else comes in the wheel.
SYSTEM = re.compile(r"^(ld-linux.*|linux-vdso.*|lib(c|m|dl|rt|pthread|stdc\+\+|gcc_s)\.so.*)$")


def test_the_libraries_loaded_are_the_package_s_own():
    vaskel.Codec(2, 1).encode(b"x")
    maps = Path("/proc/self/maps").read_text()
    for name in ("libvaskel.so", "libisal.so"):
        paths = {line.split()[-1] for line in maps.splitlines() if name in line}
        assert paths, name
        assert all(Path(p).parent == PACKAGE for p in paths), paths


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf (binutils)")
def test_every_library_the_package_links_is_in_it_or_the_system_s():
    libraries = sorted(PACKAGE.glob("*.so*"))
    assert any(p.name.startswith("_vaskel") for p in libraries)
    for library in libraries:
        dynamic = subprocess.run(["readelf", "-d", str(library)], capture_output=True, text=True, check=True).stdout
        for needed in re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic):
            assert SYSTEM.match(needed) or (PACKAGE / needed).is_file(), f"{library.name} needs {needed}"
        if re.search(r"\(NEEDED\).*\[lib(vaskel|isal)", dynamic):
            assert "$ORIGIN" in dynamic, f"{library.name} does not look beside itself"


def test_the_version_is_the_library_s():
    from importlib.metadata import version

    assert vaskel.__version__ == version("vaskel")
    assert re.fullmatch(r"\d+\.\d+\.\d+", vaskel.__version__)


def test_stubs_name_what_the_module_has():
    stub = (PACKAGE / "__init__.pyi").read_text()
    for name in vaskel.__all__ + ["__version__"]:
        assert re.search(rf"^(class|def) {name}\b|^{name}\b", stub, re.M), name


def test_stubs_give_every_method_of_the_classes():
    stub = (PACKAGE / "__init__.pyi").read_text()
    for cls in (vaskel.Codec, vaskel.Plan):
        body = re.search(rf"^class {cls.__name__}\b.*?(?=^\S)", stub + "\nend", re.M | re.S).group(0)
        for name in (n for n in dir(cls) if not n.startswith("_")):
            assert re.search(rf"def {name}\(", body), f"{cls.__name__}.{name}"
