"""The shipped type stubs (src/zuv_code.pyi, copied beside the built module)
match the module: mypy's stubtest compares every class, method, argument
name, default and attribute of the stub with the module itself, so a change
to the module that the stub does not follow fails here."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(os.environ.get("ZUV_BUILD_DIR", os.path.join(HERE, "..", "..", "build")))

# Two pybind11 traits that stubtest does not know: a method's text signature
# "($self, ...)" reads as already bound (inspect drops `self`), and every
# class has pybind11's own metaclass. Nothing else is relaxed.
RUNNER = r'''
import inspect, sys
import mypy.stubtest as st

plain_signature = st.safe_inspect_signature

def signature(runtime):
    sig = plain_signature(runtime)
    text = getattr(runtime, "__text_signature__", None) or ""
    if sig is not None and text.startswith("($self") and next(iter(sig.parameters), None) != "self":
        self_param = inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)
        sig = sig.replace(parameters=[self_param, *sig.parameters.values()])
    return sig

plain_metaclass = st._verify_metaclass

def metaclass(stub, runtime, object_path):
    if type(runtime).__name__ != "pybind11_type":
        yield from plain_metaclass(stub, runtime, object_path)

st.safe_inspect_signature = signature
st._verify_metaclass = metaclass
sys.exit(st.test_stubs(st.parse_options(sys.argv[1:])))
'''


def stubtest(stub_dir, *args):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"), MYPYPATH=stub_dir)
    return subprocess.run([sys.executable, "-c", RUNNER, "zuv_code", "--concise", *args], env=env,
                          cwd=stub_dir, capture_output=True, text=True, timeout=600)


def test_stub_matches_the_module():
    stub_dir = os.path.join(BUILD, "python")
    assert os.path.isfile(os.path.join(stub_dir, "zuv_code.pyi"))
    done = stubtest(stub_dir)
    assert done.returncode == 0, done.stdout + done.stderr


def test_stubtest_reports_a_stub_that_drifted(tmp_path):
    # The check itself: a renamed argument, a method the module lacks and a
    # class left out are each reported.
    with open(os.path.join(BUILD, "python", "zuv_code.pyi")) as f:
        stub = f.read()
    drifted = stub.replace("def btw(self, question: str)", "def btw(self, query: str)")
    drifted = drifted.replace("    def hook_count(self) -> int: ...\n",
                              "    def hook_count(self) -> int: ...\n    def hook_names(self) -> list[str]: ...\n")
    start = drifted.index("class SkillInfo:")
    drifted = drifted[:start] + drifted[drifted.index("\n# ----", start):]
    drifted = drifted.replace("-> list[SkillInfo]", "-> list[Any]")
    assert drifted != stub
    (tmp_path / "zuv_code.pyi").write_text(drifted)
    done = stubtest(str(tmp_path))
    assert done.returncode == 1
    assert 'zuv_code.Session.btw is inconsistent, stub argument "query" differs from runtime argument "question"' \
        in done.stdout, done.stdout + done.stderr
    assert "zuv_code.Session.hook_names is not present at runtime" in done.stdout
    assert "zuv_code.SkillInfo is not present in stub" in done.stdout
