"""pip install from a clone: a wheel built offline from a copy of the source
tree installs into a fresh virtual environment, where the module imports and
a type checker finds its stubs."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.slow

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def copy_clone(dst):
    """The files a clone would have (tracked, plus new ones not ignored)."""
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT,
                            capture_output=True, check=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        src = os.path.join(ROOT, name)
        if os.path.islink(src) or not os.path.isfile(src):
            continue
        os.makedirs(os.path.dirname(os.path.join(dst, name)), exist_ok=True)
        shutil.copy2(src, os.path.join(dst, name))


def run(cmd, env, cwd=None):
    done = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        # pip buries the build's own error under its traceback: pick it out.
        lines = (done.stdout + done.stderr).splitlines()
        errors = [l for l in lines if any(k in l for k in ("error", "Error", "No space", "Killed", "FAILED"))]
        usage = shutil.disk_usage(cwd or os.getcwd())
        raise AssertionError("%s failed (exit %d, %.1f GB free here):\n%s\n--- last lines ---\n%s" % (
            cmd, done.returncode, usage.free / 1e9, "\n".join(errors[:80]), "\n".join(lines[-40:])))
    return done.stdout


@pytest.fixture
def work_dir(tmp_path):
    """A build of the whole library takes gigabytes: under the build directory (on the
    checkout's disk) when ctest names one, since /tmp may be a small tmpfs."""
    build = os.environ.get("ZUV_BUILD_DIR")
    if not build:
        yield tmp_path
        return
    path = os.path.join(os.path.abspath(build), "packaging-test")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


def test_wheel_built_offline_installs_into_fresh_venv(work_dir):
    tmp_path = work_dir
    clone, venv, dist = tmp_path / "clone", tmp_path / "venv", tmp_path / "dist"
    copy_clone(clone)
    # The venv must see only what pip installs there, not the build tree.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "BUILD_DIR", "PIP_FIND_LINKS")}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1", JOBS=env.get("JOBS", "4"))
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], env)
    pip, python = str(venv / "bin" / "pip"), str(venv / "bin" / "python")

    # --no-index: nothing may come from an index, build dependencies included.
    run([pip, "wheel", "-v", "--no-build-isolation", "--no-deps", "--no-index", "-w", str(dist), str(clone)], env)
    wheels = os.listdir(dist)
    assert len(wheels) == 1 and wheels[0].startswith("zuv_code-") and "-cp311-" in wheels[0], wheels
    run([pip, "install", "--no-index", str(dist / wheels[0])], env)

    out = run([python, "-c", "import sysconfig, zuv_code\n"
               "print(sysconfig.get_paths()['platlib'])\nprint(zuv_code.__file__)\n"
               "print(zuv_code.__doc__)\nprint(len(zuv_code.builtin_skills()))"], env, cwd=str(tmp_path))
    site, module_file, doc, skills = out.splitlines()
    assert os.path.dirname(module_file) == site
    assert doc == "ZUV Code - Native AI coding agent library for Python."
    assert skills == "9"
    assert os.path.isfile(os.path.join(site, "zuv_code-stubs", "__init__.pyi"))
    assert os.path.isfile(os.path.join(site, "zuv_code-stubs", "py.typed"))

    # A type checker pointed at the venv types the module from the installed stubs.
    user = tmp_path / "user.py"
    user.write_text("import zuv_code\n"
                    "reveal_type(zuv_code.builtin_skills())\n"
                    "reveal_type(zuv_code.Agent.create)\n")
    checked = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--python-executable", python,
                              str(user)], env=env, cwd=str(tmp_path), capture_output=True, text=True)
    assert "list[zuv_code.SkillInfo]" in checked.stdout, checked.stdout + checked.stderr
    assert "def (config_source: builtins.str) -> zuv_code.Agent" in checked.stdout, checked.stdout
    assert "error" not in checked.stdout, checked.stdout
