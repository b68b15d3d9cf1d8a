import math

import pytest

import zuv_code
from zuv_code import (DefaultSecurityProvider, FileMemoryStore, FileSessionStore, MemorySessionStore,
                      SearchConfig, SearchEngineConfig, SearchHealthConfig, SkillPlugin)


def test_value_classes_sit_between_their_neighbours_in_module_order():
    names = [n for n in vars(zuv_code) if not n.startswith("__")]
    i = names.index("SkillInfo")
    assert names[i + 1:i + 6] == ["FileMemoryStore", "FileSessionStore", "MemorySessionStore",
                                  "DefaultSecurityProvider", "SkillPlugin"]
    j = names.index("SessionQueueConfig")
    assert names[j + 1:j + 4] == ["SearchConfig", "SearchEngineConfig", "SearchHealthConfig"]


@pytest.mark.parametrize("cls, signature", [
    (FileMemoryStore, "(dir)"),
    (FileSessionStore, "(dir)"),
    (MemorySessionStore, "()"),
    (DefaultSecurityProvider, "()"),
    (SkillPlugin, "(name, skills=None)"),
    (SearchConfig, "(timeout=10, health=None)"),
    (SearchEngineConfig, "(enabled=True, weight=1.0, timeout=None)"),
    (SearchHealthConfig, "(max_failures=3, suspend_seconds=60)"),
])
def test_text_signatures(cls, signature):
    assert cls.__text_signature__ == signature
    assert not cls.__doc__.startswith(cls.__name__ + "(")


def test_docstrings():
    assert FileMemoryStore.__doc__ == (
        "File-backed long-term memory store.\n\nPass to ``SessionOptions.memory_store``:\n\n"
        ".. code-block:: python\n\n    opts = SessionOptions()\n"
        "    opts.memory_store = FileMemoryStore('./memory')\n    session = agent.session('.', opts)")
    lines = SkillPlugin.__doc__.split("\n")
    assert len(lines) == 26
    assert lines[0] == "Skill-only plugin \u2014 injects custom skills into the session's skill registry"
    assert lines[13] == '    skill_md = """'
    assert lines[17] == '    allowed-tools: "bash(*)"'
    assert lines[21] == '    """'
    assert lines[24] == '    opts.plugins = [SkillPlugin("my-plugin", [skill_md])]'
    assert lines[25] == '    session = agent.session(".", opts)'
    assert SearchConfig.__doc__ == "Search engine configuration (zuv-search integration)."
    methods = {"set_engine": ("($self, name, config)", "Set engine configuration."),
               "get_engine": ("($self, name)", "Get engine configuration."),
               "engine_names": ("($self)", "Get all engine names.")}
    for name, (sig, doc) in methods.items():
        method = getattr(SearchConfig, name)
        assert (method.__text_signature__, method.__doc__) == (sig, doc)


@pytest.mark.parametrize("make, text", [
    (lambda: FileMemoryStore("./mem"), 'FileMemoryStore(dir="./mem")'),
    (lambda: FileSessionStore('a"b\\c\n\t\x00\x01\'é'), 'FileSessionStore(dir="a\\"b\\\\c\\n\\t\\0\\u{1}\'é")'),
    (MemorySessionStore, "MemorySessionStore()"),
    (DefaultSecurityProvider, "DefaultSecurityProvider()"),
    (lambda: SkillPlugin("p"), 'SkillPlugin(name="p", skills=[0 entries])'),
    (lambda: SkillPlugin("p", ("a", "b")), 'SkillPlugin(name="p", skills=[2 entries])'),
    (SearchConfig, "SearchConfig(timeout=10, engines=0, health=false)"),
    (lambda: SearchConfig(0, SearchHealthConfig()), "SearchConfig(timeout=0, engines=0, health=true)"),
    (SearchEngineConfig, "SearchEngineConfig(enabled=true, weight=1, timeout=None)"),
    (lambda: SearchEngineConfig(False, 0.5, 30), "SearchEngineConfig(enabled=false, weight=0.5, timeout=Some(30))"),
    (lambda: SearchEngineConfig(weight=-2), "SearchEngineConfig(enabled=true, weight=-2, timeout=None)"),
    (lambda: SearchEngineConfig(weight=1e22), "SearchEngineConfig(enabled=true, weight=10000000000000000000000, "
                                              "timeout=None)"),
    (lambda: SearchEngineConfig(weight=1.5e-7), "SearchEngineConfig(enabled=true, weight=0.00000015, timeout=None)"),
    (lambda: SearchEngineConfig(weight=0.1), "SearchEngineConfig(enabled=true, weight=0.1, timeout=None)"),
    (lambda: SearchEngineConfig(weight=math.nan), "SearchEngineConfig(enabled=true, weight=NaN, timeout=None)"),
    (lambda: SearchEngineConfig(weight=math.inf), "SearchEngineConfig(enabled=true, weight=inf, timeout=None)"),
    (SearchHealthConfig, "SearchHealthConfig(max_failures=3, suspend_seconds=60)"),
    (lambda: SearchHealthConfig(0, 2**64 - 1), "SearchHealthConfig(max_failures=0, suspend_seconds=18446744073709551615)"),
])
def test_reprs(make, text):
    assert repr(make()) == text


@pytest.mark.parametrize("call, exc, text", [
    (lambda: FileMemoryStore(3), TypeError, "argument 'dir': 'int' object cannot be converted to 'PyString'"),
    (lambda: FileMemoryStore(), TypeError, None),
    (lambda: FileSessionStore(dir=None), TypeError, "argument 'dir': "),
    (lambda: MemorySessionStore(1), TypeError, None),
    (lambda: SkillPlugin("p", "abc"), TypeError, "argument 'skills': Can't extract `str` to `Vec`"),
    (lambda: SkillPlugin("p", ["ok", 1]), TypeError, "argument 'skills': "),
    (lambda: SkillPlugin(None), TypeError, "argument 'name': "),
    (lambda: SearchConfig(-1), OverflowError, None),
    (lambda: SearchConfig(1.5), TypeError, "argument 'timeout': "),
    (lambda: SearchConfig(health=SearchEngineConfig()), TypeError, "argument 'health': "),
    (lambda: SearchEngineConfig(enabled=1), TypeError, "argument 'enabled': "),
    (lambda: SearchEngineConfig(weight="1"), TypeError, "argument 'weight': "),
    (lambda: SearchEngineConfig(timeout=-1), OverflowError, None),
    (lambda: SearchHealthConfig(-1), OverflowError, None),
    (lambda: SearchHealthConfig(2**32), OverflowError, None),
    (lambda: SearchHealthConfig(suspend_seconds=2**64), OverflowError, None),
    (lambda: SearchHealthConfig(bogus=1), TypeError, None),
])
def test_constructor_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text:
        assert str(info.value).startswith(text)


def test_constructor_edges_are_stored_unchanged(tmp_path):
    missing = str(tmp_path / "does" / "not" / "exist")
    assert FileMemoryStore(missing).dir == missing
    assert not (tmp_path / "does").exists()
    assert SkillPlugin("only-name").skills == []
    assert SkillPlugin("p", None).skills == []
    assert SearchHealthConfig(2**32 - 1).max_failures == 2**32 - 1
    e = SearchEngineConfig(True, 0, 0)
    assert (e.enabled, e.weight, e.timeout) == (True, 0.0, 0)
    assert math.isnan(SearchEngineConfig(weight=math.nan).weight)


@pytest.mark.parametrize("obj, attr, good, bad, exc", [
    (FileMemoryStore("a"), "dir", "b", 1, TypeError),
    (FileSessionStore("a"), "dir", "b", None, TypeError),
    (SkillPlugin("a"), "name", "b", None, TypeError),
    (SkillPlugin("a"), "skills", ["x", "y"], None, TypeError),
    (SkillPlugin("a"), "skills", ("x",), "xyz", TypeError),
    (SearchConfig(), "timeout", 0, None, TypeError),
    (SearchConfig(), "timeout", 2**64 - 1, 2**64, OverflowError),
    (SearchEngineConfig(), "enabled", False, 0, TypeError),
    (SearchEngineConfig(), "weight", 3, "3", TypeError),
    (SearchEngineConfig(), "timeout", None, -5, OverflowError),
    (SearchHealthConfig(), "max_failures", 0, -1, OverflowError),
    (SearchHealthConfig(), "suspend_seconds", 7, 1.0, TypeError),
])
def test_setters_refusals_and_deletion(obj, attr, good, bad, exc):
    setattr(obj, attr, good)
    expected = list(good) if isinstance(good, tuple) else good
    assert getattr(obj, attr) == expected
    with pytest.raises(exc) as info:
        setattr(obj, attr, bad)
    if exc is TypeError:
        assert str(info.value).startswith("argument 'value': ")
    assert getattr(obj, attr) == expected
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, attr)


def test_skill_plugin_skills_setter_refuses_a_str_with_the_vec_text():
    p = SkillPlugin("p")
    with pytest.raises(TypeError, match="^argument 'value': Can't extract `str` to `Vec`$"):
        p.skills = "abc"


def test_skill_plugin_skills_getter_returns_a_copy():
    p = SkillPlugin("p", ["a"])
    p.skills.append("b")
    assert p.skills == ["a"]


def test_search_config_health_is_held_by_value():
    health = SearchHealthConfig(5, 10)
    config = SearchConfig(health=health)
    health.max_failures = 99
    assert config.health.max_failures == 5
    read = config.health
    assert read is not config.health
    read.max_failures = 7
    assert config.health.max_failures == 5
    config.health = read
    assert (config.health.max_failures, config.health.suspend_seconds) == (7, 10)
    config.health = None
    assert config.health is None
    assert repr(config) == "SearchConfig(timeout=10, engines=0, health=false)"
    with pytest.raises(TypeError, match="^argument 'value': "):
        config.health = SearchEngineConfig()


def test_search_config_engines_are_copies_and_names_are_unique():
    config = SearchConfig()
    assert config.get_engine("ddg") is None
    assert config.engine_names() == []
    first = SearchEngineConfig(weight=2.0)
    config.set_engine("ddg", first)
    first.weight = 9.0
    assert config.get_engine("ddg").weight == 2.0
    config.set_engine("ddg", SearchEngineConfig(enabled=False, timeout=4))
    config.set_engine("wiki", SearchEngineConfig())
    assert sorted(config.engine_names()) == ["ddg", "wiki"]
    got = config.get_engine("ddg")
    assert (got.enabled, got.weight, got.timeout) == (False, 1.0, 4)
    got.enabled = True
    assert config.get_engine("ddg").enabled is False
    names = config.engine_names()
    names.append("x")
    assert len(config.engine_names()) == 2
    assert repr(config) == "SearchConfig(timeout=10, engines=2, health=false)"
    with pytest.raises(TypeError, match="^argument 'config': "):
        config.set_engine("x", SearchHealthConfig())
    with pytest.raises(TypeError, match="^argument 'name': "):
        config.get_engine(1)
