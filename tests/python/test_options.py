import glob
import json
import os
import sys

import pytest

import zuv_code
from zuv_code import (DefaultSecurityProvider, FileMemoryStore, FileSessionStore, MemorySessionStore,
                      SessionOptions, SessionQueueConfig, SkillPlugin)

sys.path.insert(0, os.path.dirname(__file__))
from fixtures.model_server import ModelServer, text_turn, tool_turn  # noqa: E402

ATTRIBUTES = [
    ("model", None), ("builtin_skills", False), ("skill_dirs", []), ("agent_dirs", []), ("queue_config", None),
    ("auto_compact", False), ("auto_compact_threshold", None), ("memory_store", None), ("session_store", None),
    ("security_provider", None), ("plugins", []), ("role", None), ("guidelines", None), ("response_style", None),
    ("extra", None), ("max_tool_rounds", None), ("planning", False), ("goal_tracking", False),
    ("max_parse_retries", None), ("tool_timeout_ms", None), ("circuit_breaker_threshold", None),
    ("temperature", None), ("thinking_budget", None), ("continuation_enabled", None),
    ("max_continuation_turns", None), ("session_id", None), ("auto_save", False), ("qlx_transport", None),
]

DEFAULT_REPR = ("SessionOptions(model=None, builtin_skills=false, queue_config=None, auto_compact=false, "
                "memory_store=None, session_store=None, security_provider=None, inline_skills=0)")

PLUGIN_WARNING = "zuv-code: unknown plugin type \u2014 skipping"


def inline_warning(name):
    return "zuv-code: failed to parse inline skill '%s' \u2014 skipping" % name


def test_attributes_in_table_order_with_their_defaults():
    names = [n for n, v in vars(SessionOptions).items() if isinstance(v, property)]
    assert names == [n for n, _ in ATTRIBUTES]
    opts = SessionOptions()
    assert [(n, getattr(opts, n)) for n, _ in ATTRIBUTES] == ATTRIBUTES
    assert repr(opts) == DEFAULT_REPR
    assert SessionOptions.__text_signature__ == "()"
    assert SessionOptions.__doc__ == ("Per-session configuration options.\n\n"
                                      "Pass to `agent.session(workspace, options)` to override defaults.")
    with pytest.raises(TypeError):
        SessionOptions(1)


def test_repr_counts_inline_skills_and_hides_the_objects_it_holds():
    opts = SessionOptions()
    opts.model = 'openai/"odd"\\\n'
    opts.builtin_skills = True
    opts.auto_compact = True
    opts.queue_config = SessionQueueConfig()
    opts.memory_store = FileMemoryStore("/vault/sk-memory-secret")
    opts.session_store = FileSessionStore("https://user:tok-123secret@host/sessions")
    opts.security_provider = 5
    opts.qlx_transport = type("T", (), {"auth_token": "qlx-secret", "__repr__": lambda s: "qlx-secret"})()
    opts.add_instruction("one", "x")
    opts.add_persona("two", "y")
    text = repr(opts)
    assert text == ('SessionOptions(model=Some("openai/\\"odd\\"\\\\\\n"), builtin_skills=true, queue_config=Some(...), '
                    'auto_compact=true, memory_store=Some(...), session_store=Some(...), security_provider=Some(...), '
                    'inline_skills=2)')
    assert "secret" not in text


@pytest.mark.parametrize("attr, value, read_back", [
    ("model", "anthropic/claude", "anthropic/claude"),
    ("continuation_enabled", None, None),
    ("continuation_enabled", False, False),
    ("skill_dirs", ("a", "b"), ["a", "b"]),
    ("agent_dirs", [], []),
    ("plugins", (), []),
    ("temperature", 1, 1.0),
    ("temperature", 0.5, 0.5),
    ("auto_compact_threshold", 0.25, 0.25),
    ("max_tool_rounds", 2**64 - 1, 2**64 - 1),
    ("max_parse_retries", 2**32 - 1, 2**32 - 1),
    ("tool_timeout_ms", 0, 0),
    ("thinking_budget", None, None),
    ("memory_store", 7, 7),
])
def test_setters_accept(attr, value, read_back):
    opts = SessionOptions()
    setattr(opts, attr, value)
    assert getattr(opts, attr) == read_back


@pytest.mark.parametrize("attr, value, exc, text", [
    ("planning", None, TypeError, "argument 'value': "),
    ("builtin_skills", 1, TypeError, "argument 'value': "),
    ("auto_save", "yes", TypeError, "argument 'value': "),
    ("continuation_enabled", 0, TypeError, "argument 'value': "),
    ("model", 5, TypeError, "argument 'value': "),
    ("skill_dirs", "dir", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
    ("skill_dirs", None, TypeError, "argument 'value': "),
    ("agent_dirs", ["ok", None], TypeError, "argument 'value': "),
    ("plugins", "p", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
    ("plugins", None, TypeError, "argument 'value': "),
    ("queue_config", SessionOptions(), TypeError, "argument 'value': "),
    ("temperature", "hot", TypeError, "argument 'value': "),
    ("max_tool_rounds", -1, OverflowError, None),
    ("max_tool_rounds", 2**64, OverflowError, None),
    ("max_parse_retries", 2**32, OverflowError, None),
    ("circuit_breaker_threshold", -3, OverflowError, None),
    ("tool_timeout_ms", 1.5, TypeError, "argument 'value': "),
])
def test_setters_refuse(attr, value, exc, text):
    opts = SessionOptions()
    before = getattr(opts, attr)
    with pytest.raises(exc) as info:
        setattr(opts, attr, value)
    if text:
        assert str(info.value).startswith(text)
    assert getattr(opts, attr) == before


def test_every_attribute_refuses_deletion():
    opts = SessionOptions()
    for name, _ in ATTRIBUTES:
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(opts, name)


def test_getters_copy_values_and_return_assigned_objects():
    opts = SessionOptions()
    config = SessionQueueConfig()
    opts.queue_config = config
    config.query_max_concurrency = 9
    copy = opts.queue_config
    assert copy is not opts.queue_config
    copy.query_max_concurrency = 11
    assert opts.queue_config.query_max_concurrency == 4
    stores = [FileMemoryStore("m"), MemorySessionStore(), DefaultSecurityProvider(), object()]
    for attr, obj in zip(["memory_store", "session_store", "security_provider", "qlx_transport"], stores):
        setattr(opts, attr, obj)
        assert getattr(opts, attr) is obj
    plugin = SkillPlugin("p")
    opts.plugins = [plugin]
    listed = opts.plugins
    assert listed[0] is plugin
    listed.append(SkillPlugin("q"))
    assert len(opts.plugins) == 1
    dirs = opts.skill_dirs
    dirs.append("x")
    assert opts.skill_dirs == []


def test_inline_skill_methods():
    assert SessionOptions.add_instruction.__text_signature__ == "($self, name, content)"
    assert SessionOptions.add_persona.__text_signature__ == "($self, name, content)"
    opts = SessionOptions()
    assert opts.add_instruction("a", "b") is None
    with pytest.raises(TypeError, match="^argument 'name': "):
        opts.add_instruction(1, "b")
    with pytest.raises(TypeError, match="^argument 'content': "):
        opts.add_persona("p", None)
    assert repr(opts).endswith("inline_skills=1)")


# ---- the conversion, seen through real sessions ----

# Prompts name a review so that the automatic planning mode neither plans nor
# asks the model to classify them: every request the server sees is a turn.
def system_prompt(request):
    messages = request[1]["messages"]
    assert messages[0]["role"] == "system"
    return messages[0]["content"]


def test_skills_from_every_source_reach_the_system_prompt(server, agent, tmp_path, capfd):
    skills_dir = tmp_path / "skills"
    skills_dir.mkdir()
    (skills_dir / "dir.md").write_text("---\nname: from-dir\ndescription: Loaded from a directory\n---\nbody\n")
    workspace = tmp_path / "ws"
    workspace.mkdir()
    opts = SessionOptions()
    opts.skill_dirs = [str(skills_dir)]
    opts.add_instruction("inline-one", "Prefer small diffs.")
    opts.add_instruction("broken: name", "never parsed")
    opts.add_persona("inline-persona", "You are terse.")
    opts.plugins = [SkillPlugin("first", ["---\nname: plug-a\ndescription: First plugin skill\n---\nA\n"]),
                    object(),
                    SkillPlugin("second", ["---\nname: plug-b\ndescription: Second plugin skill\n---\nB\n",
                                           "not a skill"])]
    before = repr(opts)
    server.add(text_turn("ok"))
    capfd.readouterr()
    agent.session(str(workspace), opts).send("review the skills")
    err = capfd.readouterr().err.splitlines()
    assert err == [PLUGIN_WARNING, inline_warning("broken: name")]
    prompt = system_prompt(server.requests[0])
    for line in ["- **from-dir**: Loaded from a directory", "- **inline-one**: ", "- **plug-a**: First plugin skill",
                 "- **plug-b**: Second plugin skill", "- **agentic-search**: "]:
        assert line in prompt
    assert "broken" not in prompt
    assert "inline-persona" not in prompt  # personas are not listed among the skills
    assert repr(opts) == before


def test_objects_of_other_classes_are_ignored_silently(server, agent, tmp_path, capfd):
    opts = SessionOptions()
    opts.memory_store = 3
    opts.session_store = "sessions"
    opts.security_provider = object()
    opts.qlx_transport = 1.5
    server.add(text_turn("fine"))
    capfd.readouterr()
    session = agent.session(str(tmp_path), opts)
    assert session.send("review this").text == "fine"
    session.save()
    assert capfd.readouterr().err == ""
    assert os.listdir(tmp_path) == []


def test_file_memory_store_records_tool_outcomes_in_its_directory(server, agent, tmp_path):
    memory_dir = tmp_path / "memory"
    workspace = tmp_path / "ws"
    workspace.mkdir()
    opts = SessionOptions()
    opts.memory_store = FileMemoryStore(str(memory_dir))
    server.add(tool_turn("write", {"file_path": "a.txt", "content": "A"}), text_turn("written"))
    agent.session(str(workspace), opts, permissive=True).send("review, then write a.txt")
    assert (memory_dir / "index.json").is_file()
    items = [json.loads(open(p).read()) for p in glob.glob(str(memory_dir / "items" / "*.json"))]
    assert len(items) == 1
    assert items[0]["content"].startswith("Success: review, then write a.txt\nTools: write\n")
    assert items[0]["tags"] == ["success", "pattern"]


@pytest.mark.parametrize("provider, shown", [(DefaultSecurityProvider(), "[REDACTED:EMAIL]"),
                                             (None, "alice@example.com")])
def test_security_provider_sanitises_tool_output(server, agent, tmp_path, provider, shown):
    (tmp_path / "contact.txt").write_text("mail alice@example.com today\n")
    opts = SessionOptions()
    opts.security_provider = provider
    server.add(tool_turn("read", {"file_path": "contact.txt"}), text_turn("read it"))
    agent.session(str(tmp_path), opts, permissive=True).send("review contact.txt")
    tool_message = json.dumps(server.requests[1][1]["messages"][-1])
    assert "mail %s today" % shown in tool_message


@pytest.mark.parametrize("model, sent", [(None, None), ("openai/demo", 0.25)])
def test_temperature_applies_only_with_a_model(server, agent, tmp_path, model, sent):
    opts = SessionOptions()
    opts.temperature = 0.25
    opts.model = model
    server.add(text_turn("t"))
    agent.session(str(tmp_path), opts).send("review")
    assert server.requests[0][1].get("temperature") == sent
