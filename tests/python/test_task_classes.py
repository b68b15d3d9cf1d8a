"""The task, progress and idle data classes."""
import os
import subprocess
import sys

import pytest

import zuv_code
from zuv_code import TaskId, TaskTokenUsage

NO_CONSTRUCTOR = ["TaskType", "TaskStatus", "TaskResult", "Task", "ToolActivity", "AgentProgress",
                  "ProgressTracker", "IdleTask", "IdlePhase", "IdleTurn", "IdleToolCall", "MemoryUpdate",
                  "EpisodicEntry"]

DOCS = {
    "TaskId": "Unique task identifier (8-char hex string in Python).",
    "TaskType": "Task type variants.",
    "TaskStatus": "Task execution status.",
    "TaskResult": "Result of a completed task.",
    "Task": "Base task with lifecycle management.",
    "TaskTokenUsage": "Token usage statistics for a task.",
    "ToolActivity": "Record of a single tool activity.",
    "AgentProgress": "Snapshot of agent execution progress.",
    "ProgressTracker": "Real-time progress tracker for agent execution.\n\n"
                       "Note: ProgressTracker is owned by the Agent/Session internally.\n"
                       "Use `session.get_progress()` to get a progress snapshot.",
    "IdleTask": "Idle (memory consolidation) task state.",
    "IdlePhase": "Phase of an idle task.",
    "IdleTurn": "A single turn in idle execution.",
    "IdleToolCall": "Tool call recorded during an idle turn.",
    "MemoryUpdate": "Memory update produced by idle completion.",
    "EpisodicEntry": "Episodic memory entry from idle.",
}


def siphash13(data):
    """SipHash-1-3 with both keys zero."""
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask  # noqa: E731
    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)  # noqa: E702
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16) ^ v[2]  # noqa: E702
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21) ^ v[0]  # noqa: E702
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)  # noqa: E702

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m; rnd(); v[0] ^= m  # noqa: E702
    m = (len(data) & 0xFF) << 56 | int.from_bytes(data[len(data) - tail:], "little")
    v[3] ^= m; rnd(); v[0] ^= m  # noqa: E702
    v[2] ^= 0xFF
    for _ in range(3):
        rnd()
    h = v[0] ^ v[1] ^ v[2] ^ v[3]
    return h - (1 << 64) if h >= 1 << 63 else h


@pytest.mark.parametrize("name", sorted(DOCS))
def test_class_docs_and_constructors(name):
    cls = getattr(zuv_code, name)
    assert cls.__doc__ == DOCS[name]
    if name in NO_CONSTRUCTOR:
        with pytest.raises(TypeError, match="^No constructor defined for %s$" % name):
            cls()


def test_task_id_equality_hash_and_text():
    a, b = TaskId("abc"), TaskId("abc")
    assert a == b and not (a != b) and TaskId("abd") != a
    assert a != "abc" and not (a == "abc")
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    assert str(a) == "abc" and repr(a) == "TaskId('abc')"
    assert not hasattr(a, "id")
    assert TaskId.__text_signature__ == "(id)"
    with pytest.raises(TypeError, match="id"):
        TaskId(5)
    for text in ["abc", "", "a longer id with \u00e9", "x" * 23]:
        expected = siphash13(text.encode() + b"\xff")
        assert hash(TaskId(text)) == (-2 if expected == -1 else expected)
    assert len({TaskId("a"), TaskId("a"), TaskId("b")}) == 2
    # The same in another process.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    other = subprocess.run([sys.executable, "-c", "import zuv_code; print(hash(zuv_code.TaskId('abc')))"],
                           env=env, capture_output=True, text=True, check=True)
    assert int(other.stdout) == hash(a)


def test_task_token_usage():
    u = TaskTokenUsage()
    assert (u.input_tokens, u.output_tokens, u.cache_read_tokens, u.cache_write_tokens, u.total()) == (0, 0, 0, 0, 0)
    u = TaskTokenUsage(1, 2, cache_write_tokens=4, cache_read_tokens=3)
    assert u.total() == 10
    assert repr(u) == "TaskTokenUsage(input=1, output=2, cache_read=3, cache_write=4, total=10)"
    u.output_tokens = 2 ** 64 - 1
    assert u.output_tokens == 2 ** 64 - 1
    # The sum of four full counts is exact, not wrapped at 2^64.
    full = TaskTokenUsage(*([2 ** 64 - 1] * 4))
    assert full.total() == 4 * (2 ** 64 - 1)
    assert repr(full).endswith(f"total={4 * (2 ** 64 - 1)})")
    assert TaskTokenUsage.__text_signature__ == \
        "(input_tokens=0, output_tokens=0, cache_read_tokens=0, cache_write_tokens=0)"
    assert TaskTokenUsage.total.__text_signature__ == "($self)"
    # Out-of-range counts name the argument (or attribute) they were given for.
    with pytest.raises(OverflowError, match="^argument 'input_tokens': can't convert negative int to unsigned$"):
        TaskTokenUsage(input_tokens=-1)
    with pytest.raises(OverflowError, match="^argument 'input_tokens': "):
        TaskTokenUsage(2 ** 64)
    with pytest.raises(OverflowError, match="^argument 'cache_write_tokens': "):
        TaskTokenUsage(0, 0, 0, -5)
    with pytest.raises(TypeError, match="output_tokens"):
        TaskTokenUsage(0, "many")
    with pytest.raises(OverflowError, match="^argument 'output_tokens': "):
        u.output_tokens = -1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del u.cache_read_tokens


@pytest.mark.parametrize("cls, attrs", [
    ("TaskResult", ["task_id", "output", "duration_ms"]),
    ("Task", ["id", "kind", "status", "description", "tool_use_id", "parent_id", "child_ids", "error"]),
    ("ToolActivity", ["tool_name", "timestamp", "args_summary", "success"]),
    ("AgentProgress", ["tool_counts", "total_tool_calls", "token_usage", "recent_activities", "elapsed_ms",
                       "running"]),
    ("ProgressTracker", ["total_tool_calls", "token_usage", "elapsed_ms"]),
    ("IdleTask", ["id", "phase", "reason", "turns", "touched_files", "error"]),
    ("IdleTurn", ["text", "tool_calls", "touched_files", "input_tokens", "output_tokens"]),
    ("IdleToolCall", ["name", "args_summary", "success"]),
    ("MemoryUpdate", ["semantic_facts", "episodic_entries", "procedural_updates", "total_tokens", "duration_ms"]),
    ("EpisodicEntry", ["timestamp", "description", "related_files", "importance"]),
])
def test_read_only_attributes(cls, attrs):
    c = getattr(zuv_code, cls)
    for a in attrs:
        prop = c.__dict__[a]
        assert isinstance(prop, property) and prop.fset is None, a
    assert callable(getattr(c, "__repr__"))


def test_status_and_phase_compare_by_text_and_are_unhashable():
    for cls in (zuv_code.TaskStatus, zuv_code.IdlePhase):
        assert cls.__hash__ is None
    assert zuv_code.ProgressTracker.progress.__text_signature__ == "($self)"
    assert zuv_code.IdleTask.recent_turns.__text_signature__ == "($self, count)"
