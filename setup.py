"""Builds the extension module through CMake for pip and setuptools.

The wheel holds the module `zuv_code` at the top level and its type stubs as
the stub-only package `zuv_code-stubs` (`__init__.pyi` and `py.typed`): type
checkers find the stubs of a single-file module in site-packages only there.

The build runs scripts/build with the tests and benchmarks off, into the
build directory scripts/build uses (BUILD_DIR, default build/; JOBS as there),
so an earlier build and the compiler cache are reused.
"""
import os
import shutil
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
STUBS = "zuv_code-stubs"


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.join(ROOT, os.environ.get("BUILD_DIR", "build"))
        env = dict(os.environ, BUILD_DIR=build_dir)
        subprocess.check_call([os.path.join(ROOT, "scripts", "build"),
                               "-DZUV_BUILD_TESTS=OFF", "-DZUV_BUILD_BENCH=OFF"], cwd=ROOT, env=env)
        built = os.path.join(build_dir, "python")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(built, os.path.basename(self.get_ext_filename(ext.name))), target)
        # The build keeps its line tables (-g1); the installed module need not.
        if shutil.which("strip"):
            subprocess.check_call(["strip", "--strip-debug", target])
        stubs = os.path.join(self.build_lib, STUBS)
        os.makedirs(stubs, exist_ok=True)
        shutil.copyfile(os.path.join(built, "zuv_code.pyi"), os.path.join(stubs, "__init__.pyi"))
        open(os.path.join(stubs, "py.typed"), "w").close()


setup(
    ext_modules=[Extension("zuv_code", sources=[])],
    packages=[],
    py_modules=[],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' own files go below the CMake build directory, out of its way.
    options={"build": {"build_base": os.path.join(os.environ.get("BUILD_DIR", "build"), "setuptools")}},
)
