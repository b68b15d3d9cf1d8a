"""ToolResult's metadata accessors and the agentic search and parse views.

Results come from real direct tool calls where a built-in tool writes the
metadata in question. No built-in tool writes "results" or "llm_blocks", so
those payloads go through the test seam: with ZUV_CODE_TEST_SEAMS=1 set,
ToolResult(name, output, exit_code, metadata_json) builds a result directly.
"""
import json

import pytest

import zuv_code

CONFIG = """
default_model = "openai/gpt-4o"
providers {
  name = "openai"
  api_key = "sk-test"
  base_url = "http://127.0.0.1:9"
  models { id = "gpt-4o" }
}
"""


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    workspace = tmp_path_factory.mktemp("views")
    (workspace / "notes.txt").write_text("alpha\nbeta\n")
    return zuv_code.Agent.create(CONFIG).session(str(workspace), permissive=True)


@pytest.fixture
def result(monkeypatch):
    monkeypatch.setenv("ZUV_CODE_TEST_SEAMS", "1")

    def make(metadata, name="probe"):
        text = metadata if metadata is None or isinstance(metadata, str) else json.dumps(metadata)
        return zuv_code.ToolResult(name, "out", 0, text)

    return make


def accessors(r):
    return (r.agentic_search_results, r.agentic_search_results_info, r.agentic_parse_llm_blocks,
            r.agentic_parse_llm_blocks_info)


# ---- real tool calls ----

def test_result_without_metadata_answers_none_or_empty_lists(session):
    r = session.tool("read", {"file_path": "notes.txt"})
    assert r.exit_code == 0 and "alpha" in r.output
    assert r.metadata_json is None and r.metadata is None
    assert accessors(r) == (None, [], None, [])


def test_metadata_without_agentic_members_gives_empty_lists(session, tmp_path):
    r = session.tool("write", {"file_path": "made.txt", "content": "héllo"})
    assert r.exit_code == 0
    assert r.metadata == json.loads(r.metadata_json)
    assert r.metadata["after"] == "héllo"
    assert accessors(r) == ([], [], [], [])
    # Each access converts anew.
    assert r.metadata is not r.metadata


def test_tool_result_repr_keeps_the_name_unescaped(session):
    r = session.tool("no'such", {})
    assert r.exit_code == 1
    assert repr(r) == "ToolResult(name='no'such', exit_code=1)"


def test_tool_result_is_read_only_and_has_no_constructor(session):
    r = session.tool("read", {"file_path": "notes.txt"})
    for attr in ("name", "output", "exit_code", "metadata_json", "metadata", "agentic_search_results"):
        with pytest.raises(AttributeError):
            setattr(r, attr, None)
    with pytest.raises(TypeError, match="^No constructor defined for ToolResult$"):
        zuv_code.ToolResult("n", "o", 0, None)


# ---- metadata shapes through the seam ----

@pytest.mark.parametrize("metadata, expected", [
    (None, (None, 0, None, 0)),
    ({}, ([], 0, [], 0)),
    ({"results": 5}, ([], 0, [], 0)),
    ({"llm_blocks": None}, ([], 0, None, 0)),
    ({"llm_blocks": {"a": 1}}, ([], 0, {"a": 1}, 0)),
    ([1, 2], ([], 0, [], 0)),
    ({"results": [{"path": "a.py"}, 7], "llm_blocks": [{"index": 1}]},
     ([{"path": "a.py"}, 7], 2, [{"index": 1}], 1)),
])
def test_metadata_shapes(result, metadata, expected):
    search, search_info, blocks, blocks_info = accessors(result(metadata))
    assert (search, len(search_info), blocks, len(blocks_info)) == expected


def test_invalid_metadata_text_raises_value_error(result):
    r = result("{not json")
    for attr in ("agentic_search_results", "agentic_search_results_info", "agentic_parse_llm_blocks",
                 "agentic_parse_llm_blocks_info"):
        with pytest.raises(ValueError, match="^Invalid tool metadata payload: .*line 1 column"):
            getattr(r, attr)
    # `metadata` hands the text to json.loads, whose own error propagates.
    with pytest.raises(json.JSONDecodeError):
        r.metadata


@pytest.mark.parametrize("member, value, attr, expected", [
    ("match_count", 3, "match_count", 3),
    ("match_count", 3.0, "match_count", None),
    ("match_count", -1, "match_count", None),
    ("match_count", "3", "match_count", None),
    ("sampled_line_count", 18446744073709551615, "sampled_line_count", 18446744073709551615),
    ("relevance", 1, "relevance", 1.0),
    ("relevance", 0.1, "relevance", 0.10000000149011612),
    ("relevance", -2, "relevance", -2.0),
    ("relevance", "high", "relevance", None),
    ("evidence_score", True, "evidence_score", None),
    ("path", "src/a.py", "path", "src/a.py"),
    ("path", 5, "path", None),
    ("file_type", None, "file_type", None),
])
def test_search_result_value_rules(result, member, value, attr, expected):
    [info] = result({"results": [{member: value}]}).agentic_search_results_info
    got = getattr(info, attr)
    assert got == expected and type(got) is type(expected)


def test_score_is_present_whenever_the_member_exists(result):
    absent, null, text, full = result({"results": [
        {}, {"score": None}, {"score": "x"},
        {"score": {"base": 0.5, "path_signal": 2, "idf_boost": "x", "unique_keywords_matched": 4}},
    ]}).agentic_search_results_info
    assert absent.score is None
    for s in (null.score, text.score):
        assert (s.base, s.path_signal, s.idf_boost, s.file_type_boost, s.unique_keywords_matched) == (None,) * 5
    s = full.score
    assert (s.base, s.path_signal, s.idf_boost, s.file_type_boost, s.unique_keywords_matched) == (0.5, 2.0, None, None, 4)
    assert repr(s) == ("AgenticSearchScore(base=Some(0.5), path_signal=Some(2.0), idf_boost=None, "
                       "file_type_boost=None, unique_keywords_matched=Some(4))")
    # Every read builds a new copy.
    assert full.score is not full.score


def test_matches_and_sampled_lines(result):
    [info] = result({"results": [{
        "matches": [{"line_number": 3, "content": "x = 1", "locator": "a.py:3",
                     "context_before": ["one", 2, "three"], "context_after": "not a list"}, "junk"],
        "sampled_lines": [{"line_number": 9, "distance": 2, "weight": 0.25, "locator": "L9", "content": "y"}],
    }]}).agentic_search_results_info
    match, junk = info.matches
    assert (match.line_number, match.content, match.locator) == (3, "x = 1", "a.py:3")
    assert match.context_before == ["one", "three"] and match.context_after == []
    assert (junk.line_number, junk.content, junk.locator, junk.context_before, junk.context_after) == (
        None, None, None, [], [])
    assert repr(match) == 'AgenticSearchMatch(line_number=Some(3), locator=Some("a.py:3"), content=Some("x = 1"))'
    [line] = info.sampled_lines
    assert (line.line_number, line.content, line.locator, line.distance, line.weight) == (9, "y", "L9", 2, 0.25)
    assert repr(line) == ('AgenticSearchSampledLine(line_number=Some(9), locator=Some("L9"), distance=Some(2), '
                          'weight=Some(0.25))')
    assert info.matches is not info.matches and info.matches[0] is not info.matches[0]
    # Non-array members give empty lists.
    [bare] = result({"results": [{"matches": {"a": 1}, "sampled_lines": None}]}).agentic_search_results_info
    assert bare.matches == [] and bare.sampled_lines == []


def test_search_result_repr(result):
    two, full = result({"results": [
        {"matches": [{}, {}]},
        {"path": 'dir/"q"\n\\', "file_type": "rust", "relevance": 1e-5, "evidence_score": 3},
    ]}).agentic_search_results_info
    assert repr(two) == ("AgenticSearchResult(path=None, file_type=None, relevance=None, evidence_score=None, "
                         "matches=2)")
    assert repr(full) == ('AgenticSearchResult(path=Some("dir/\\"q\\"\\n\\\\"), file_type=Some("rust"), '
                          "relevance=Some(1e-5), evidence_score=Some(3.0), matches=0)")


@pytest.mark.parametrize("weight, shown", [
    (1, "1.0"), (0.5, "0.5"), (0.1, "0.1"), (-2.5, "-2.5"), (0, "0.0"),
    (0.0001, "0.0001"), (0.00001, "1e-5"), (1.5e-7, "1.5e-7"),
    (123456789, "123456790.0"), (1e15, "1000000000000000.0"), (1e16, "1e16"), (3.4028235e38, "3.4028235e38"),
    (1e39, "inf"),
])
def test_float_form_in_reprs(result, weight, shown):
    [info] = result({"results": [{"sampled_lines": [{"weight": weight}]}]}).agentic_search_results_info
    assert repr(info.sampled_lines[0]) == (
        "AgenticSearchSampledLine(line_number=None, locator=None, distance=None, weight=Some(%s))" % shown)


def test_parse_blocks_and_locations(result):
    none, empty, shown, odd = result({"llm_blocks": [
        {"index": 0, "kind": "text", "label": "Intro"},
        {"index": 1, "location": {"source": "doc.pdf", "page": 2, "ordinal": -1}},
        {"index": 2, "location": {"display": "p. 3\t\"end\""}},
        {"location": None},
    ]}).agentic_parse_llm_blocks_info
    assert none.location is None
    assert repr(none) == 'AgenticParseLlmBlock(index=Some(0), kind=Some("text"), label=Some("Intro"), location=None)'
    assert (empty.location.source, empty.location.page, empty.location.ordinal, empty.location.display) == (
        "doc.pdf", 2, None, None)
    assert repr(empty) == "AgenticParseLlmBlock(index=Some(1), kind=None, label=None, location=Some(None))"
    assert repr(empty.location) == ('AgenticParseLlmBlockLocation(source=Some("doc.pdf"), page=Some(2), '
                                    "ordinal=None, display=None)")
    assert repr(shown) == ('AgenticParseLlmBlock(index=Some(2), kind=None, label=None, '
                           'location=Some(Some("p. 3\\t\\"end\\"")))')
    assert odd.location is not None and odd.location.display is None
    assert shown.location is not shown.location


def test_view_classes_are_read_only_and_cannot_be_called(result):
    [info] = result({"results": [{"score": {}, "matches": [{}]}]}).agentic_search_results_info
    for obj, attr in ((info, "path"), (info, "matches"), (info.score, "base"), (info.matches[0], "content")):
        with pytest.raises(AttributeError):
            setattr(obj, attr, None)
    for name in ("AgenticSearchScore", "AgenticSearchMatch", "AgenticSearchSampledLine",
                 "AgenticParseLlmBlockLocation", "AgenticParseLlmBlock", "AgenticSearchResult"):
        cls = getattr(zuv_code, name)
        # A class docstring, as every class has, and no text signature.
        assert cls.__doc__ and not cls.__doc__.startswith(name + "(") and "\n--\n" not in cls.__doc__
        with pytest.raises(TypeError, match="^No constructor defined for %s$" % name):
            cls()
