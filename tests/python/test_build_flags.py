"""The build's own checks cover all of it: every compile command of a build
with the tests and the benchmarks treats warnings as errors, and each fuzz
target is also built by the normal compiler as a program that replays its
seeds, a test entry each."""
import json
import os
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_every_compile_command_treats_warnings_as_errors(tmp_path):
    build = tmp_path / "build"
    done = subprocess.run(["cmake", "-S", ROOT, "-B", str(build), "-G", "Ninja", "-DZUV_BUILD_TESTS=ON",
                           "-DZUV_BUILD_BENCH=ON"], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(build / "compile_commands.json") as f:
        commands = json.load(f)
    files = [c["file"] for c in commands]
    assert any("/bench/" in f for f in files) and any(f.endswith("replay_main.cpp") for f in files), files
    without = [c["file"] for c in commands if "-Werror" not in c["command"].split()]
    assert without == []

    # One replay entry per fuzz target, each given its seed folder.
    fuzz = os.path.join(ROOT, "tests", "fuzz")
    targets = sorted(n[:-len(".cpp")] for n in os.listdir(fuzz) if n.endswith("_fuzz.cpp"))
    listed = subprocess.run(["ctest", "--test-dir", str(build), "-N", "-R", "^fuzz_seeds\\."], capture_output=True,
                            text=True, timeout=120)
    entries = sorted(line.split("fuzz_seeds.", 1)[1].strip() for line in listed.stdout.splitlines()
                     if "fuzz_seeds." in line)
    assert targets and entries == targets, listed.stdout
    for t in targets:
        assert os.listdir(os.path.join(fuzz, "corpus", t)), t
