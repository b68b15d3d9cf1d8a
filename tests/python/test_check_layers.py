"""scripts/check_layers on a small tree of its own: who may include a module's
internal/ headers and its listed ones, that every header is of one of the two
tiers, how a .cpp is named and where it stands, and the module's main header
named after its folder."""
import os
import shutil
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_layers")

LAYERS = "low:\n    low/listed.hpp\ntools: low\ntools/builtin: tools\nhigh: low tools tools/builtin\n"
MAIN = {
    "low": "low/low.hpp",
    "tools": "tools/tools.hpp",
    "tools/builtin": "tools/builtin/builtin.hpp",
    "high": "high/high.hpp",
}
USES = {"low": "platform and common only", "tools": "low, platform and common",
        "tools/builtin": "tools, platform and common", "high": "low, tools, tools/builtin, platform and common"}


def contract(module):
    return f"#pragma once\n// What it holds.\n//\n// Module {module}: a module.\n// May use: {USES[module]}.\n"


def make_tree(root, extra):
    """A clean tree, then `extra` (path -> text, None to delete) over it."""
    files = {"core/layers.txt": LAYERS,
             "core/src/low/internal/detail.hpp": "#pragma once\n",
             "core/src/low/low.cpp": '#include "low/low.hpp"\n#include "low/internal/detail.hpp"\n',
             "core/src/low/listed.hpp": "#pragma once\n",
             "core/src/tools/internal/a.hpp": "#pragma once\n",
             "core/src/tools/builtin/internal/b.hpp": "#pragma once\n"}
    for module, header in MAIN.items():
        files["core/src/" + header] = contract(module)
    files.update(extra)
    os.makedirs(os.path.join(root, "scripts"))
    shutil.copy(SCRIPT, os.path.join(root, "scripts", "check_layers"))
    for path, text in files.items():
        if text is None:
            continue
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def faults(tmp_path, extra):
    make_tree(str(tmp_path), extra)
    run = subprocess.run([sys.executable, str(tmp_path / "scripts" / "check_layers")],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == (1 if run.stdout else 0), run.stderr
    return run.stdout.splitlines()


def including(path, header):
    return {path: f'#include "{header}"\n'}


# Headers outside internal/ that no line lists: refused by themselves.
UNLISTED = {"core/src/low/part.hpp": "#pragma once\n", "core/src/tools/part.hpp": "#pragma once\n"}


def unlisted(path, module):
    return (f"{path}: neither the main header of module {module} nor listed under its line in core/layers.txt; "
            f"list it there or move it to {module}/internal/")


def nameless(cpp, module):
    return f'{cpp}: no header of its name or of its longest "_"-prefix in module {module}; ' \
        "name it after the header it implements"


def test_a_clean_tree_passes(tmp_path):
    assert faults(tmp_path, {}) == []


@pytest.mark.parametrize("path, header, refused", [
    # The module itself and its own tests reach its internals.
    ("core/src/low/internal/more.hpp", "low/internal/detail.hpp", False),
    ("tests/cpp/low/detail_test.cpp", "low/internal/detail.hpp", False),
    ("tests/cpp/tools/builtin/b_test.cpp", "tools/builtin/internal/b.hpp", False),
    # Everyone else goes through the module's public headers.
    ("core/src/high/high.cpp", "low/internal/detail.hpp", True),
    ("tests/cpp/high/uses_low_test.cpp", "low/internal/detail.hpp", True),
    ("tests/support/helper.cpp", "low/internal/detail.hpp", True),
    ("src/module.cpp", "low/internal/detail.hpp", True),
    ("bench/bench.cpp", "low/internal/detail.hpp", True),
    # A module inside another is a module of its own, both ways.
    ("core/src/tools/builtin/builtin_use.cpp", "tools/internal/a.hpp", True),
    ("tests/cpp/tools/builtin/b_test.cpp", "tools/internal/a.hpp", True),
    ("core/src/tools/tools.cpp", "tools/builtin/internal/b.hpp", True),
])
def test_internal_headers_are_refused_from_outside_their_module(tmp_path, path, header, refused):
    found = faults(tmp_path, including(path, header))
    module = header.split("/internal/")[0]
    expected = [f"{path}:1: {header} is internal to module {module}"] if refused else []
    # An include across layers is a fault of its own besides.
    assert [f for f in found if " is internal to " in f] == expected


@pytest.mark.parametrize("extra, fault", [
    ({"core/src/low/low.hpp": None, "core/src/low/low.cpp": None, "core/src/low/types.hpp": contract("low"),
      "core/layers.txt": LAYERS.replace("low/listed.hpp", "low/listed.hpp low/types.hpp")},
     "core/src/low/low.hpp: missing (a module's main header is named after its folder)"),
    ({"core/src/tools/builtin/builtin.hpp": "#pragma once\n// May use: tools, platform and common.\n"},
     'core/src/tools/builtin/builtin.hpp: its opening comment does not say what the module does '
     '("// Module tools/builtin: ...")'),
    ({"core/src/high/high.hpp": "#pragma once\n// Module high: a module.\n"},
     'core/src/high/high.hpp: its opening comment does not say what the module may use ("// May use: ...")'),
    ({"core/src/high/high.hpp": "#pragma once\n// Module high: a module.\n// May use: low, platform and common.\n"},
     "core/src/high/high.hpp: says it may use low; core/layers.txt says low, tools, tools/builtin"),
])
def test_each_main_header_states_its_module(tmp_path, extra, fault):
    assert faults(tmp_path, extra) == [fault]


@pytest.mark.parametrize("path, header, refused", [
    # A module's main header and the headers listed under its line are for everyone.
    ("core/src/high/high.cpp", "low/low.hpp", False),
    ("core/src/high/high.cpp", "low/listed.hpp", False),
    ("src/module.cpp", "low/listed.hpp", False),
    # Its other headers are not for other modules' code or src/ ...
    ("core/src/high/high.cpp", "low/part.hpp", True),
    ("src/module.cpp", "low/part.hpp", True),
    ("core/src/tools/builtin/builtin_use.cpp", "tools/part.hpp", True),
    # ... while the tests and the benchmarks include any of its listed ones.
    ("tests/cpp/high/uses_low_test.cpp", "low/listed.hpp", False),
    ("bench/bench.cpp", "low/listed.hpp", False),
])
def test_other_modules_include_what_a_module_lists(tmp_path, path, header, refused):
    module = header.rsplit("/", 1)[0]
    expected = [f"{path}:1: {header} is not a header that module {module} lists in core/layers.txt; "
                f"include {MAIN[module]}"] if refused else []
    found = faults(tmp_path, {**UNLISTED, **including(path, header)})
    assert [f for f in found if " lists in " in f] == expected


LOW_PART = "core/src/low/part.hpp"


@pytest.mark.parametrize("extra, layers, fault", [
    # A header outside internal/ that its module's line does not list is refused, whoever includes
    # it: nobody, the module itself, its main header, its own tests, other tests, the benchmarks.
    ({LOW_PART: ""}, LAYERS, unlisted(LOW_PART, "low")),
    ({LOW_PART: "", **including("core/src/low/low_more.cpp", "low/part.hpp")}, LAYERS, unlisted(LOW_PART, "low")),
    ({LOW_PART: "", "core/src/low/low.hpp": contract("low") + '#include "low/part.hpp"\n'}, LAYERS,
     unlisted(LOW_PART, "low")),
    ({LOW_PART: "", **including("tests/cpp/low/part_test.cpp", "low/part.hpp")}, LAYERS, unlisted(LOW_PART, "low")),
    ({LOW_PART: "", **including("tests/cpp/high/uses_low_test.cpp", "low/part.hpp")}, LAYERS,
     unlisted(LOW_PART, "low")),
    ({LOW_PART: "", **including("bench/bench.cpp", "low/part.hpp")}, LAYERS, unlisted(LOW_PART, "low")),
    # In a folder below the module's, in a module inside another, or a C header.
    ({"core/src/low/sub/part.hpp": ""}, LAYERS, unlisted("core/src/low/sub/part.hpp", "low")),
    ({"core/src/tools/part.hpp": ""}, LAYERS, unlisted("core/src/tools/part.hpp", "tools")),
    ({"core/src/tools/builtin/part.hpp": ""}, LAYERS, unlisted("core/src/tools/builtin/part.hpp", "tools/builtin")),
    ({"core/src/low/part.h": ""}, LAYERS, unlisted("core/src/low/part.h", "low")),
    # Listed, main or internal, at any depth: one of the two tiers.
    ({LOW_PART: ""}, LAYERS.replace("low/listed.hpp", "low/listed.hpp low/part.hpp"), None),
    ({"core/src/tools/builtin/part.hpp": ""},
     LAYERS.replace("tools/builtin: tools\n", "tools/builtin: tools\n    tools/builtin/part.hpp\n"), None),
    ({"core/src/low/internal/sub/deep.hpp": ""}, LAYERS, None),
    ({"core/src/tools/builtin/internal/c.hpp": ""}, LAYERS, None),
])
def test_each_header_is_surface_or_internal(tmp_path, extra, layers, fault):
    found = faults(tmp_path, {"core/layers.txt": layers, **extra})
    assert found == ([fault] if fault else [])


@pytest.mark.parametrize("listing, fault", [
    ("low/gone.hpp", "low/gone.hpp, listed for low, is missing"),
    ("tools/tools.hpp", "tools/tools.hpp, listed for low, is not in its folder"),
    ("low/internal/detail.hpp", "low/internal/detail.hpp, listed for low, is internal"),
])
def test_listed_headers_are_the_modules_own_public_ones(tmp_path, listing, fault):
    layers = LAYERS.replace("low/listed.hpp", "low/listed.hpp " + listing)
    assert faults(tmp_path, {"core/layers.txt": layers}) == ["core/layers.txt:2: " + fault]


def elsewhere(cpp, header):
    return f"{cpp}: implements {header}, which stands in another folder"


@pytest.mark.parametrize("cpp, fault", [
    # The header it implements stands elsewhere: by its name, or by the longest "_"-prefix of it.
    ("core/src/low/detail.cpp", elsewhere("core/src/low/detail.cpp", "low/internal/detail.hpp")),
    ("core/src/low/detail_more.cpp", elsewhere("core/src/low/detail_more.cpp", "low/internal/detail.hpp")),
    ("core/src/low/internal/listed.cpp", elsewhere("core/src/low/internal/listed.cpp", "low/listed.hpp")),
    # Beside it, whole or in part, the main header's included.
    ("core/src/low/listed.cpp", None),
    ("core/src/low/internal/detail_more.cpp", None),
    ("core/src/low/low_more.cpp", None),
    ("core/src/tools/builtin/builtin_part.cpp", None),
    # No header of its module by its name or a "_"-prefix of it: a name that only begins or ends
    # with one, or another module's header, does not count.
    ("core/src/low/unnamed.cpp", nameless("core/src/low/unnamed.cpp", "low")),
    ("core/src/low/lowest.cpp", nameless("core/src/low/lowest.cpp", "low")),
    ("core/src/low/more_low.cpp", nameless("core/src/low/more_low.cpp", "low")),
    ("core/src/low/internal/unnamed.cpp", nameless("core/src/low/internal/unnamed.cpp", "low")),
    ("core/src/tools/builtin/part.cpp", nameless("core/src/tools/builtin/part.cpp", "tools/builtin")),
    ("core/src/tools/builtin/tools.cpp", nameless("core/src/tools/builtin/tools.cpp", "tools/builtin")),
])
def test_each_cpp_stands_beside_the_header_it_implements(tmp_path, cpp, fault):
    assert faults(tmp_path, {cpp: ""}) == ([fault] if fault else [])


@pytest.mark.parametrize("path, refused", [
    ("core/src/low/part.hpp", True),
    ("core/src/low/listed.hpp", True),
    ("core/src/low/low.hpp", True),
    ("core/src/low/internal/more.hpp", False),
    ("core/src/low/part_more.cpp", False),
    ("tests/cpp/low/fixture.hpp", False),
])
def test_no_header_outside_internal_includes_one_inside(tmp_path, path, refused):
    header = "low/internal/detail.hpp"
    opening = contract("low") if path == "core/src/" + MAIN["low"] else ""
    line = opening.count("\n") + 1
    expected = [f"{path}:{line}: {header} is internal to module low; a header outside internal/ may not include it"]
    found = faults(tmp_path, {path: opening + f'#include "{header}"\n'})
    assert [f for f in found if "outside internal/" in f] == (expected if refused else [])
