// The agentic search and parse views of a tool result: small read-only
// records read leniently from the tool's metadata.
#include "views.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "classes.hpp"
#include "convert.hpp"
#include "float_text.hpp"
#include "platform/json/json.hpp"
#include "text.hpp"

namespace zuv::py_module {

namespace {

// An empty optional means that the member was missing or had another JSON type; the two cases
// can't be told apart afterwards. read_score fills the struct by position, so the order of the
// fields is part of the contract: four floats, then the count.
struct PyAgenticSearchScore {
  std::optional<float> base;
  std::optional<float> path_signal;
  std::optional<float> idf_boost;
  std::optional<float> file_type_boost;
  std::optional<std::uint64_t> unique_keywords_matched;
};

// The context lists are plain vectors, not optionals, so a missing list and an empty one both read
// as empty.
struct PyAgenticSearchMatch {
  std::optional<std::uint64_t> line_number;
  std::optional<std::string> content;
  std::optional<std::string> locator;
  std::vector<std::string> context_before;
  std::vector<std::string> context_after;
};

struct PyAgenticSearchSampledLine {
  std::optional<std::uint64_t> line_number;
  std::optional<std::string> content;
  std::optional<std::string> locator;
  std::optional<std::uint64_t> distance;
  std::optional<float> weight;
};

struct PyAgenticParseLlmBlockLocation {
  std::optional<std::string> source;
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> ordinal;
  std::optional<std::string> display;
};

// The location is itself optional, and its own fields are too, so "no location" and "a location
// with nothing readable in it" are distinct states.
struct PyAgenticParseLlmBlock {
  std::optional<std::uint64_t> index;
  std::optional<std::string> kind;
  std::optional<std::string> label;
  std::optional<PyAgenticParseLlmBlockLocation> location;
};

struct PyAgenticSearchResult {
  std::optional<std::string> path;
  std::optional<std::string> file_type;
  std::optional<float> relevance;
  std::optional<float> evidence_score;
  // The two counts are the numbers the tool wrote. They are not derived from matches or
  // sampled_lines below, and nothing here checks that they agree with the sizes of those lists.
  std::optional<std::uint64_t> match_count;
  std::optional<std::uint64_t> sampled_line_count;
  std::optional<PyAgenticSearchScore> score;
  std::vector<PyAgenticSearchMatch> matches;
  std::vector<PyAgenticSearchSampledLine> sampled_lines;
};

// ---- lenient member readers: a wrong JSON type reads as absent ----

const Value* member(const Value& object, const char* key) {
  // The lookup answers null for a non-object as well, so callers may pass any JSON value without
  // testing it first. The pointer refers into the object and must not outlive it. A member whose
  // value is JSON null is still found and gives a non-null pointer.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An empty string counts as present; a number is not turned into text but reads as absent.
std::optional<std::string> text_of(const Value& object, const char* key) {
  const Value* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Non-negative integers only; fractions, exponents and negatives are absent.
std::optional<std::uint64_t> count_of(const Value& object, const char* key) {
  const Value* v = member(object, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// Integers are accepted too, so 1 reads as 1.0. The value is narrowed to single precision: 0.8 in
// the metadata becomes the nearest float, which Python shows as 0.800000011920929.
std::optional<float> float_of(const Value& object, const char* key) {
  const Value* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return static_cast<float>(v->get<double>());
}

// Items that are not strings are dropped without leaving a gap, so ["a", 3, "b"] gives two texts
// and "b" moves to index 1. A missing member or one that is no array gives an empty vector.
std::vector<std::string> texts_of(const Value& object, const char* key) {
  std::vector<std::string> out;
  const Value* v = member(object, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Unlike texts_of, this keeps one record per array element, so positions match the JSON array. An
// element that is not an object still yields a record, with its optionals empty: [{}, 5] gives two
// blank records.
template <class T, class Read>
std::vector<T> records_of(const Value& object, const char* key, Read read) {
  std::vector<T> out;
  const Value* v = member(object, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) out.push_back(read(item));
  return out;
}

// The initialisers go by position into the struct. Swapping two of the float members here or in
// the struct would still compile and would silently exchange their values.
PyAgenticSearchScore read_score(const Value& v) {
  return {float_of(v, "base"), float_of(v, "path_signal"), float_of(v, "idf_boost"), float_of(v, "file_type_boost"),
          count_of(v, "unique_keywords_matched")};
}

PyAgenticSearchMatch read_match(const Value& v) {
  return {count_of(v, "line_number"), text_of(v, "content"), text_of(v, "locator"), texts_of(v, "context_before"),
          texts_of(v, "context_after")};
}

// The distance goes through count_of, so a negative distance reads as absent and does not wrap to
// a huge number.
PyAgenticSearchSampledLine read_sampled_line(const Value& v) {
  return {count_of(v, "line_number"), text_of(v, "content"), text_of(v, "locator"), count_of(v, "distance"),
          float_of(v, "weight")};
}

PyAgenticParseLlmBlockLocation read_location(const Value& v) {
  return {text_of(v, "source"), count_of(v, "page"), count_of(v, "ordinal"), text_of(v, "display")};
}

// The location starts empty and is filled only if the member exists. With "location": null the
// block gets a location whose four fields are empty, because read_location finds no members in a
// null.
PyAgenticParseLlmBlock read_block(const Value& v) {
  PyAgenticParseLlmBlock out{count_of(v, "index"), text_of(v, "kind"), text_of(v, "label"), std::nullopt};
  // Present whenever the member exists, whatever its type.
  if (const Value* loc = member(v, "location")) out.location = read_location(*loc);
  return out;
}

PyAgenticSearchResult read_result(const Value& v) {
  PyAgenticSearchResult out;
  out.path = text_of(v, "path");
  out.file_type = text_of(v, "file_type");
  out.relevance = float_of(v, "relevance");
  out.evidence_score = float_of(v, "evidence_score");
  out.match_count = count_of(v, "match_count");
  out.sampled_line_count = count_of(v, "sampled_line_count");
  // The score follows the same rule as a block's location: an existing member of any type gives a
  // score object, so "score": null becomes a score with five empty fields, while a missing member
  // leaves None.
  if (const Value* score = member(v, "score")) out.score = read_score(*score);
  out.matches = records_of<PyAgenticSearchMatch>(v, "matches", read_match);
  out.sampled_lines = records_of<PyAgenticSearchSampledLine>(v, "sampled_lines", read_sampled_line);
  return out;
}

// ---- the optional-value form of the reprs ----

std::string opt(const std::optional<std::string>& v) {
  // The Some(...) and None wrapping keeps an absent text apart from a present empty one in a repr.
  // The overloads are picked by the optional's exact type, so a field of a new type needs its own
  // overload.
  return v ? "Some(" + quoted_literal(*v) + ")" : "None";
}
std::string opt(const std::optional<std::uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string opt(const std::optional<float>& v) { return v ? "Some(" + f32_debug_text(*v) + ")" : "None"; }

// Text that parses is accepted whatever its top-level type is. For a bare array or number, member
// later finds nothing and the callers fall back to empty results, so the ValueError is kept for
// text that fails to parse.
Value parse_metadata(const std::string& text) {
  try {
    return json::from_str<Value>(text);
  } catch (const std::exception& e) {
    throw py::value_error(std::string("Invalid tool metadata payload: ") + e.what());
  }
}

// The value goes to Python by way of its JSON text, so members that the record classes don't know
// are kept. The try covers the serialising step alone; an exception from json_to_py passes through
// unchanged. The what argument names the value in the error text.
py::object to_python(const Value& value, const char* what) {
  std::string text;
  try {
    text = json::to_string(value);
  } catch (const std::exception& e) {
    throw py::value_error(fmt::format("Failed to serialize {}: {}", what, e.what()));
  }
  return json_to_py(text);
}

}  // namespace

py::object agentic_search_results(const std::optional<std::string>& metadata_json) {
  if (!metadata_json) return py::none();
  Value metadata = parse_metadata(*metadata_json);
  const Value* results = member(metadata, "results");
  // A missing or non-array "results" becomes an empty list, so with metadata present the caller
  // gets a list and None stays reserved for absent metadata. The results pointer refers into the
  // local metadata, which lives until the conversion is done.
  return to_python(results && results->is_array() ? *results : Value::array(), "agentic_search results");
}

py::list agentic_search_results_info(const std::optional<std::string>& metadata_json) {
  py::list out;
  if (!metadata_json) return out;
  Value metadata = parse_metadata(*metadata_json);
  // The records own copies of their strings and are moved into new Python objects, so nothing
  // refers to the metadata after the return. py::cast needs the classes to be registered, so
  // register_agentic_views must have run before this.
  for (auto& r : records_of<PyAgenticSearchResult>(metadata, "results", read_result)) out.append(py::cast(std::move(r)));
  return out;
}

py::object agentic_parse_llm_blocks(const std::optional<std::string>& metadata_json) {
  if (!metadata_json) return py::none();
  Value metadata = parse_metadata(*metadata_json);
  const Value* blocks = member(metadata, "llm_blocks");
  // Unlike "results", the member is handed on whatever its type is; only a missing one is replaced
  // by an empty list. The record form below gives an empty list for a value that is no array.
  return to_python(blocks ? *blocks : Value::array(), "agentic_parse llm_blocks");
}

py::list agentic_parse_llm_blocks_info(const std::optional<std::string>& metadata_json) {
  py::list out;
  if (!metadata_json) return out;
  Value metadata = parse_metadata(*metadata_json);
  // One block object is made per array element, in the order of the array, with blank blocks for
  // elements that are not objects.
  for (auto& b : records_of<PyAgenticParseLlmBlock>(metadata, "llm_blocks", read_block)) out.append(py::cast(std::move(b)));
  return out;
}

void register_agentic_views(py::module_& m) {
  // The view classes carry a class docstring each and no signatures.
  py::options options;
  // The setting holds as long as the options object lives, so it covers the registrations below
  // and ends when this function returns.
  options.disable_function_signatures();

  using Score = PyAgenticSearchScore;
  py::class_<Score> score(m, "AgenticSearchScore",
      "How an agentic search result was scored: each part of its relevance, or None where "
      "the search gave none.");
  no_constructor(score, "AgenticSearchScore");
  // The optional fields reach Python as their value or None through the converters of
  // pybind11/stl.h. Without that include the code would still compile, but reading a field would
  // fail at run time.
  score.def_readonly("base", &Score::base)
      .def_readonly("path_signal", &Score::path_signal)
      .def_readonly("idf_boost", &Score::idf_boost)
      .def_readonly("file_type_boost", &Score::file_type_boost)
      .def_readonly("unique_keywords_matched", &Score::unique_keywords_matched)
      .def("__repr__", [](const Score& s) {
        return fmt::format("AgenticSearchScore(base={}, path_signal={}, idf_boost={}, file_type_boost={}, "
                           "unique_keywords_matched={})",
                           opt(s.base), opt(s.path_signal), opt(s.idf_boost), opt(s.file_type_boost),
                           opt(s.unique_keywords_matched));
      });

  using Match = PyAgenticSearchMatch;
  py::class_<Match> match(m, "AgenticSearchMatch",
      "One line of a file that matched an agentic search, with the lines around it.");
  no_constructor(match, "AgenticSearchMatch");
  // The two context getters return copies, so a Python caller that edits the list it got does not
  // change the match.
  match.def_readonly("line_number", &Match::line_number)
      .def_readonly("content", &Match::content)
      .def_readonly("locator", &Match::locator)
      .def_property_readonly("context_before", [](const Match& x) { return x.context_before; })
      .def_property_readonly("context_after", [](const Match& x) { return x.context_after; })
      .def("__repr__", [](const Match& x) {
        return fmt::format("AgenticSearchMatch(line_number={}, locator={}, content={})", opt(x.line_number),
                           opt(x.locator), opt(x.content));
      });

  using Line = PyAgenticSearchSampledLine;
  py::class_<Line> line(m, "AgenticSearchSampledLine",
      "A line an agentic search sampled near its matches, with its distance from them and "
      "its weight.");
  no_constructor(line, "AgenticSearchSampledLine");
  line.def_readonly("line_number", &Line::line_number)
      .def_readonly("content", &Line::content)
      .def_readonly("locator", &Line::locator)
      .def_readonly("distance", &Line::distance)
      .def_readonly("weight", &Line::weight)
      .def("__repr__", [](const Line& x) {
        // The repr omits the content, which is still available as an attribute.
        return fmt::format("AgenticSearchSampledLine(line_number={}, locator={}, distance={}, weight={})",
                           opt(x.line_number), opt(x.locator), opt(x.distance), opt(x.weight));
      });

  using Location = PyAgenticParseLlmBlockLocation;
  py::class_<Location> location(m, "AgenticParseLlmBlockLocation",
      "Where an agentic parse block came from: its source, page and place in it.");
  no_constructor(location, "AgenticParseLlmBlockLocation");
  location.def_readonly("source", &Location::source)
      .def_readonly("page", &Location::page)
      .def_readonly("ordinal", &Location::ordinal)
      .def_readonly("display", &Location::display)
      .def("__repr__", [](const Location& x) {
        return fmt::format("AgenticParseLlmBlockLocation(source={}, page={}, ordinal={}, display={})", opt(x.source),
                           opt(x.page), opt(x.ordinal), opt(x.display));
      });

  using Block = PyAgenticParseLlmBlock;
  py::class_<Block> block(m, "AgenticParseLlmBlock",
      "One block of a document as an agentic parse gave it to the model: its index, kind, "
      "label and location.");
  no_constructor(block, "AgenticParseLlmBlock");
  // The location getter returns a copy, so two reads give two separate Python objects, and a
  // location stays usable after its block is gone.
  block.def_readonly("index", &Block::index)
      .def_readonly("kind", &Block::kind)
      .def_readonly("label", &Block::label)
      .def_property_readonly("location", [](const Block& x) { return x.location; })
      .def("__repr__", [](const Block& x) {
        // A location is shortened to its display text. No location prints None, while a location
        // without a display text prints Some(None).
        std::string loc = x.location ? "Some(" + opt(x.location->display) + ")" : "None";
        return fmt::format("AgenticParseLlmBlock(index={}, kind={}, label={}, location={})", opt(x.index),
                           opt(x.kind), opt(x.label), loc);
      });

  using Result = PyAgenticSearchResult;
  py::class_<Result> result(m, "AgenticSearchResult",
      "One file an agentic search found (`ToolResult.agentic_search_results_info()`): its "
      "path, relevance, score, matches and sampled lines.");
  no_constructor(result, "AgenticSearchResult");
  // Score, matches and sampled_lines are copied out on each read. In a loop, read the attribute
  // once and keep the list, or the records are converted again at every access.
  result.def_readonly("path", &Result::path)
      .def_readonly("file_type", &Result::file_type)
      .def_readonly("relevance", &Result::relevance)
      .def_readonly("evidence_score", &Result::evidence_score)
      .def_readonly("match_count", &Result::match_count)
      .def_readonly("sampled_line_count", &Result::sampled_line_count)
      .def_property_readonly("score", [](const Result& x) { return x.score; })
      .def_property_readonly("matches", [](const Result& x) { return x.matches; })
      .def_property_readonly("sampled_lines", [](const Result& x) { return x.sampled_lines; })
      .def("__repr__", [](const Result& x) {
        // The number printed for matches is the size of the list that was read, not the tool's
        // match_count, so the two may differ. The counts, the score and the sampled lines are left
        // out.
        return fmt::format("AgenticSearchResult(path={}, file_type={}, relevance={}, evidence_score={}, matches={})",
                           opt(x.path), opt(x.file_type), opt(x.relevance), opt(x.evidence_score), x.matches.size());
      });
}

}  // namespace zuv::py_module
