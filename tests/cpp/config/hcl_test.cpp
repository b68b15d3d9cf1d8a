// The HCL parser, the conversion to JSON and CodeConfig::from_hcl / from_file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "base/base.hpp"
#include "platform/hcl.hpp"
#include "platform/json/json.hpp"
#include "support/log_capture.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::config {
namespace {

namespace hcl = platform::hcl;

// Runs the parser and the conversion without CodeConfig, so a test sees the JSON before it is
// matched to configuration fields. Names the configuration does not know, such as `ratio`, are
// therefore still present. A syntax error leaves as hcl::ParseError.
Value convert(std::string_view text) { return hcl_body_to_json_inner(hcl::parse(text), false); }

// Returns the message of the syntax error, or a marker when the text parses, so that a wrongly
// accepted text shows up as a plain string mismatch in the caller. Exceptions of other types are
// not caught.
std::string parse_error(std::string_view text) {
  try {
    hcl::parse(text);
  } catch (const hcl::ParseError& e) {
    // Checked here so that each text that fails through this helper also proves its error kind,
    // without the tables having to repeat it.
    EXPECT_EQ(e.kind(), ErrorKind::Config) << "a syntax error is the configuration's";
    return e.what();
  }
  return "<no error>";
}

// Every syntax form in one file; the JSON it converts to is checked whole.
constexpr const char* kEverySyntaxForm = R"HCL(
# a line comment
// another one
/* a block
   comment */
default_model = "anthropic/claude-sonnet" # trailing comment
max_tool_rounds = 25
thinking_budget = 4000
ratio = 0.75
tiny = 1.5e-3
negative = -42
huge = 18446744073709551615
too_big = 1e999
flag = true
off = false
nothing = null
escaped = "tab\there \"q\" \\ \u00e9 $${literal}"
templ = "Hello ${name}, %{ if x }yes%{ endif }"
sum = 1 + 2
cond = a ? "b" : "c"
trav = var.items[0].name
splat = list[*].id
paren = (3)
loop = [for s in list : upper(s)]
obj_loop = {for k, v in m : k => v}
tuple = [1, "two", [3], {x = 1},
  4,
]
object_value = { snake_key = 1, "quoted key" = 2, (key_expr) = 3
  other: "colon" }
call = format("%s", "x")
call_expand = concat(list...)
doc = <<EOT
line one
  ${keep}
EOT
indented = <<-EOT
    first
      second
    EOT

providers "labelled" {
  name = "anthropic"
  api_key = "k1"
  headers {
    x_custom_header = "v"
  }
  models {
    id = "claude-sonnet"
    limit { output = 8192 }
    release_date = "2025-01-01"
  }
  models { id = "claude-haiku" }
}

providers {
  name = "openai"
  env {
    OPENAI_KEY_NAME = "raw"
    nested_block {
      inner_key = 1
    }
  }
}

search {
  timeout = 5
  engine {
    ddg { weight = 1.5 }
  }
}
empty_block {}
)HCL";

TEST(Hcl, EverySyntaxFormConverts) {
  // The same text is read as a CodeConfig further down, so a change to it has to suit both tests.
  Value v = convert(kEverySyntaxForm);
  // Expressions that are not evaluated arrive as their source text, so `1 + 2` becomes a string,
  // while an unsupported call keeps just its name and `()`. 1e999 is beyond a double and becomes
  // null. Attribute names in blocks turn to camel case, but keys of an object value stay as
  // written. The `<<-` heredoc loses the four spaces its lines share, which leaves two before
  // `second`.
  Value expected = Value::parse(R"JSON({
    "defaultModel": "anthropic/claude-sonnet",
    "maxToolRounds": 25,
    "thinkingBudget": 4000,
    "ratio": 0.75,
    "tiny": 0.0015,
    "negative": -42,
    "huge": 18446744073709551615.0,
    "tooBig": null,
    "flag": true,
    "off": false,
    "nothing": null,
    "escaped": "tab\there \"q\" \\ \u00e9 ${literal}",
    "templ": "Hello ${name}, %{ if x }yes%{ endif }",
    "sum": "1 + 2",
    "cond": "a ? \"b\" : \"c\"",
    "trav": "var.items[0].name",
    "splat": "list[*].id",
    "paren": "(3)",
    "loop": "[for s in list : upper(s)]",
    "objLoop": "{for k, v in m : k => v}",
    "tuple": [1, "two", [3], {"x": 1}, 4],
    "objectValue": {"snake_key": 1, "quoted key": 2, "(key_expr)": 3, "other": "colon"},
    "call": "format()",
    "callExpand": "concat()",
    "doc": "line one\n  ${keep}\n",
    "indented": "first\n  second\n",
    "providers": [
      {"name": "anthropic", "apiKey": "k1", "headers": {"x_custom_header": "v"},
       "models": [{"id": "claude-sonnet", "limit": {"output": 8192}, "releaseDate": "2025-01-01"},
                  {"id": "claude-haiku"}]},
      {"name": "openai", "env": {"OPENAI_KEY_NAME": "raw", "nested_block": {"innerKey": 1}}}
    ],
    "search": {"timeout": 5, "engine": {"ddg": {"weight": 1.5}}},
    "emptyBlock": {}
  })JSON");
  // The converted JSON is printed on failure, since the comparison by itself would not show which
  // member differs.
  EXPECT_EQ(v, expected) << json::dump_pretty(v);
  // 18446744073709551615 is above the signed 64-bit range, so the conversion makes it a double.
  // The kind is checked apart from the value, because numbers of different kinds may compare
  // equal.
  EXPECT_TRUE(v["huge"].is_number_float());
  EXPECT_TRUE(v["negative"].is_number_integer());
}

TEST(Hcl, NumbersAtTheEdgesOfTheIntegerRange) {
  // The values sit on both sides of the signed 64-bit limits. 9223372036854775807 still fits, and
  // one more becomes a double.
  Value v = convert("a = 9223372036854775807\nb = 9223372036854775808\nc = -9223372036854775808\nd = 123456789012345678901234\n");
  EXPECT_EQ(v["a"].get<std::int64_t>(), INT64_MAX);
  EXPECT_TRUE(v["b"].is_number_float());
  // The sign has to count before the range is judged: the digits 9223372036854775808 alone are too
  // large, as `b` shows, yet with the minus they are exactly INT64_MIN and stay an integer.
  EXPECT_EQ(v["c"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v["d"].is_number_float());
}

TEST(Hcl, UnicodeEscapesOfEveryLength) {
  // The lower-case escape takes four hex digits and the upper-case one eight. The four code points
  // need one, two, three and four bytes of UTF-8, so each encoded length is covered.
  EXPECT_EQ(convert("a = \"\\u0041\\u00E9\\u20ac\\U0001F600\"\n")["a"], "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The place is where a hex digit was missing, not where the escape began: in the second line the
  // backslash is column 6, the digits are columns 8 and 9, and the closing quote found instead is
  // column 10.
  EXPECT_EQ(parse_error("a = 1\nb = \"\\u12\""), "invalid unicode escape at line 2, column 10");
}

TEST(Hcl, SyntaxErrorsNameThePlace) {
  // Something left open is reported where it starts, so the open string and the heredoc give
  // column 5 and the comment column 3. A missing token is reported where something else was found,
  // as with the `2` at column 7 of `a = 1 2`. Lines and columns count from 1.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"a = ", "expected an expression, found the end of the text at line 1, column 5"},
      {"a = 1 2", "expected a newline after the attribute, found `2` at line 1, column 7"},
      {"block {", "expected `}` to close the block, found the end of the text at line 1, column 8"},
      {"block { a = 1\n b = 2 }", "a one-line block holds one attribute: expected `}`, found a newline at line 1, column 14"},
      {"a = \"open", "unterminated string at line 1, column 5"},
      {"a = \"x\\q\"", "invalid escape sequence at line 1, column 7"},
      {"}", "unexpected `}` at line 1, column 1"},
      {"a = [1 2]", "expected `,` or `]` in a tuple, found `2` at line 1, column 8"},
      {"a = <<EOT\nnever closed\n", "unterminated heredoc: no closing `EOT` at line 1, column 5"},
      {"\n\n  9 = 1", "expected an attribute or block name, found `9` at line 3, column 3"},
      {"a /* open", "unterminated comment at line 1, column 3"},
      {"a b c", "expected `=` or `{` after `a`, found the end of the text at line 1, column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.err) << c.in;
  // Three hundred balanced brackets are well-formed, so depth alone can make this fail. The limit
  // keeps nested input from using up the stack of a recursive parser.
  std::string deep = "a = " + std::string(300, '[') + std::string(300, ']');
  // Just the wording is matched. The exact limit, and with it the reported column, may change
  // without breaking the test.
  EXPECT_NE(parse_error(deep).find("nesting too deep"), std::string::npos);
}

TEST(HclConversion, SnakeToCamel) {
  // An underscore is dropped and the next character raised, and the other characters keep their
  // case. A run counts as one, so `a__b` gives `aB`, and a trailing underscore just disappears.
  // Raising follows Unicode rather than ASCII: `ß` becomes the two letters `SS`, and `é` becomes
  // `É`.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"max_tool_rounds", "maxToolRounds"}, {"api_key", "apiKey"}, {"maxToolRounds", "maxToolRounds"},
               {"a__b", "aB"},  {"_lead", "Lead"},  {"trail_", "trail"}, {"keep_CASE_x", "keepCASEX"},
               {"stra_ße", "straSSe"}, {"é_é", "éÉ"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(snake_to_camel(c.in), c.out) << c.in;
}

TEST(HclConversion, BlocksAttributesAndRawKeys) {
  // A single `providers` block already gives an array of one element, so readers of the JSON need
  // not handle a lone object.
  EXPECT_EQ(convert("providers {\n name = \"a\"\n}\n")["providers"].size(), 1u);
  EXPECT_EQ(convert("providers {\n name = \"a\"\n}\nproviders {\n name = \"b\"\n}\n")["providers"][1]["name"], "b");
  // camelCase is not the list-block name
  EXPECT_TRUE(convert("mcpServers {\n name = \"a\"\n}\n")["mcpServers"].is_object());
  // The list rule goes by the name as written in the file: `mcp_servers` yields an array under the
  // same JSON key where `mcpServers` yields a plain object.
  EXPECT_EQ(convert("mcp_servers {\n name = \"a\"\n}\n")["mcpServers"][0]["name"], "a");
  // an attribute array and blocks of the same list name combine, the blocks after
  Value combined = convert("providers = [{name = \"x\"}]\nproviders {\n name = \"y\"\n}\n");
  // The order matters: the entries of the attribute's array come first and each block is appended,
  // giving `x` and then `y`.
  EXPECT_EQ(combined["providers"], Value::parse(R"([{"name":"x"},{"name":"y"}])"));
  // labels are ignored
  EXPECT_EQ(convert("search \"l1\" l2 {\n timeout = 1\n}\n"), convert("search {\n timeout = 1\n}\n"));
  // later attribute and later non-list block replace earlier ones
  EXPECT_EQ(convert("a = 1\na = 2\n")["a"], 2);
  EXPECT_EQ(convert("search = 1\nsearch {\n timeout = 3\n}\n")["search"], Value::parse(R"({"timeout":3})"));
  // Repeated blocks outside the list names are not merged. The second `x` replaces the first
  // completely, so `a` is gone.
  EXPECT_EQ(convert("x {\n a = 1\n}\nx {\n b = 2\n}\n")["x"], Value::parse(R"({"b":2})"));
  // raw keys only directly inside env and headers blocks
  Value raw = convert(R"(
providers {
  some_key = 1
  headers {
    x_api_version = "2"
  }
  models {
    env {
      MY_VAR = "v"
    }
  }
}
)");
  // `some_key` sits in the same provider as the headers block and is still converted, so the raw
  // rule covers the body of headers and not the block around it.
  EXPECT_EQ(raw["providers"][0]["someKey"], 1);
  EXPECT_EQ(raw["providers"][0]["headers"]["x_api_version"], "2");
  // The raw rule also holds for an env block two levels down, inside a model, so it does not
  // depend on the depth.
  EXPECT_EQ(raw["providers"][0]["models"][0]["env"]["MY_VAR"], "v");
  // An empty text is an empty object and not null, which lets it be read as a configuration with
  // nothing set.
  EXPECT_EQ(convert(""), Value::object());
}

TEST(HclConversion, ListBlockDroppedBesideANonListAttributeIsLogged) {
  // The capture must exist before the conversion runs, because the warning is logged during it.
  testing::LogCapture logs;
  Value v = convert("providers = \"none\"\nproviders {\n name = \"a\"\n}\n");
  // A string cannot take appended blocks, so the attribute keeps its value and the block is left
  // out. The warning names the key, which is the trace the user gets of the lost block.
  EXPECT_EQ(v["providers"], "none");
  EXPECT_TRUE(logs.contains(platform::log::Level::Warn, "providers"));
}

TEST(HclConversion, FunctionCalls) {
  ::setenv("ZUV_CFG_TEST_SET", " spaced value ", 1);
  ::unsetenv("ZUV_CFG_TEST_UNSET");
  testing::LogCapture logs;
  // A call to env() is evaluated when it is the whole value or an element of a list. Inside a
  // quoted template it stays text, and an argument that is not a string, such as `some.var`, is
  // not looked up.
  Value v = convert(R"(
set = env("ZUV_CFG_TEST_SET")
unset = env("ZUV_CFG_TEST_UNSET")
in_template = "${env("ZUV_CFG_TEST_SET")}"
no_args = env()
bad_arg = env(some.var)
other = upper("x")
in_list = [env("ZUV_CFG_TEST_SET")]
)");
  // The surrounding spaces survive: the variable's value is taken as it is, without trimming.
  EXPECT_EQ(v["set"], " spaced value ");
  // A variable that is not set gives null rather than an empty string, so an optional field filled
  // from it can stay unset.
  EXPECT_TRUE(v["unset"].is_null());
  EXPECT_EQ(v["inTemplate"], "${env(\"ZUV_CFG_TEST_SET\")}");
  EXPECT_TRUE(v["noArgs"].is_null());
  EXPECT_TRUE(v["badArg"].is_null());
  // The argument is dropped and the function is not run, so the result is the text `upper()` and
  // not `X`. The warning checked below tells the user why.
  EXPECT_EQ(v["other"], "upper()");
  EXPECT_EQ(v["inList"][0], " spaced value ");
  EXPECT_TRUE(logs.contains(platform::log::Level::Warn, "Unsupported HCL function: upper()"));
  EXPECT_TRUE(logs.contains(platform::log::Level::Warn, "env() called with no arguments"));
  EXPECT_TRUE(logs.contains(platform::log::Level::Warn, "env() expects a string argument, got: some.var"));
  // An unset variable is logged at Debug level, unlike the misuses of env() above, which are
  // warnings.
  EXPECT_TRUE(logs.contains(platform::log::Level::Debug, "env(\"ZUV_CFG_TEST_UNSET\") is not set, returning null"));
}

TEST(CodeConfigHcl, FromHclReadsARealConfiguration) {
  // The sample holds many names that are no configuration fields, among them `ratio` and `loop`.
  // Reading it shows that such names do not stop the known ones from being filled.
  CodeConfig c = CodeConfig::from_hcl(kEverySyntaxForm);
  EXPECT_EQ(c.default_model, "anthropic/claude-sonnet");
  EXPECT_EQ(c.max_tool_rounds, 25u);
  ASSERT_EQ(c.providers.size(), 2u);
  // The header name keeps its underscores all the way into the map, because keys of a headers
  // block are not camel-cased.
  EXPECT_EQ(c.providers[0].headers.at("x_custom_header"), "v");
  EXPECT_EQ(c.providers[0].models[0].limit.output, 8192u);
  EXPECT_EQ(c.providers[0].models[0].release_date, "2025-01-01");
  EXPECT_EQ(c.search->timeout, 5u);
  EXPECT_EQ(c.search->engine.at("ddg").weight, 1.5);

  ::unsetenv("ZUV_CFG_TEST_UNSET");
  // The env() call converts to null, and null leaves the optional default_model empty instead of
  // raising an error.
  EXPECT_FALSE(CodeConfig::from_hcl("default_model = env(\"ZUV_CFG_TEST_UNSET\")\n").default_model);
  // The two entries give the transport in its two forms: a plain name with its settings beside it,
  // and a nested block that carries `type` and its own settings.
  CodeConfig mcp = CodeConfig::from_hcl(R"(
mcp_servers {
  name = "fs"
  transport = "stdio"
  command = "npx"
  args = ["-y", "server"]
  tool_timeout_secs = 15
  env {
    NODE_ENV = "production"
  }
}
mcp_servers {
  name = "web"
  transport {
    type = "streamable-http"
    url = "http://127.0.0.1:1/mcp"
  }
}
)");
  ASSERT_EQ(mcp.mcp_servers.size(), 2u);
  EXPECT_EQ(mcp.mcp_servers[0].tool_timeout_secs, 15u);
  EXPECT_EQ(mcp.mcp_servers[0].env.at("NODE_ENV"), "production");
  // Alternatives of the variant count from zero, so this expects the third one for
  // `streamable-http`. Reordering the transport alternatives would break this line.
  EXPECT_EQ(mcp.mcp_servers[1].transport.value.index(), 2u);
}

// Like parse_error, but for the whole way through CodeConfig. It returns the displayed text, which
// includes the `Config error: ` prefix, and also checks the variant, since the prefix is just
// text.
std::string config_error(std::string_view text) {
  try {
    CodeConfig::from_hcl(text);
  } catch (const CodeError& e) {
    EXPECT_EQ(e.variant(), CodeError::Variant::Config);
    return e.display();
  }
  return "<no error>";
}

TEST(CodeConfigHcl, ErrorsSayWhichStepFailed) {
  // A text that is not valid HCL fails in the first step, and the parser's message with its line
  // and column is kept behind the prefix.
  EXPECT_EQ(config_error("a = "),
            "Config error: Failed to parse HCL: expected an expression, found the end of the text at line 1, column 5");
  // This text parses, so the failure belongs to the second step, where the JSON is matched to the
  // fields. The message has no line, because the converted JSON is what is being read by then.
  EXPECT_EQ(config_error("providers {\n api_key = \"k\"\n}\n"),
            "Config error: Failed to deserialize HCL config: missing field `name`");
  // A list set to null is refused, unlike the optional default_model, for which null means not
  // set.
  EXPECT_EQ(config_error("skill_dirs = null\n"),
            "Config error: Failed to deserialize HCL config: invalid type: null, expected a sequence");
  // The sum was never calculated: it arrives as the string `1 + 2`, and the number field rejects
  // it by type.
  EXPECT_EQ(config_error("max_tool_rounds = 1 + 2\n"),
            "Config error: Failed to deserialize HCL config: invalid type: string \"1 + 2\", expected usize");
  // No field is required at the top level, so an empty configuration is valid.
  EXPECT_EQ(config_error(""), "<no error>");
}

TEST(CodeConfigHcl, FromFile) {
  zuv::testing::TempWorkspace ws("zuv_cfg");
  const std::filesystem::path dir = ws.path();
  auto good = dir / "agent.hcl";
  // The stream is a temporary and is destroyed at the end of this statement, which flushes and
  // closes the file before from_file opens it.
  std::ofstream(good) << "default_model = \"p/m\"\nproviders {\n name = \"p\"\n api_key = \"k\"\n models { id = \"m\" }\n}\n";
  // `p/m` is looked up as provider `p` and model `m`. The second member of the result is the model
  // entry found there.
  EXPECT_EQ(CodeConfig::from_file(good).default_model_config()->second->id, "m");

  auto as_json = dir / "agent.json";  // read as HCL too
  std::ofstream(as_json) << "max_tool_rounds = 3\n";
  EXPECT_EQ(CodeConfig::from_file(as_json).max_tool_rounds, 3u);

  auto bad = dir / "bad.hcl";
  // An empty block still makes a provider entry, and that entry lacks the required name.
  std::ofstream(bad) << "providers {\n}\n";
  try {
    CodeConfig::from_file(bad);
    // FAIL records the failure and returns from the test function. Without it, a read that wrongly
    // succeeds would pass unnoticed, as the checks stand in the catch block.
    FAIL();
  } catch (const CodeError& e) {
    // The error of the text reader is embedded whole, with its own prefix, so `Config error:`
    // appears twice. The outer part adds the path.
    EXPECT_EQ(e.display(), "Config error: Failed to parse HCL config " + bad.string() +
                               ": Config error: Failed to deserialize HCL config: missing field `name`");
  }
  auto missing = dir / "missing.hcl";
  try {
    CodeConfig::from_file(missing);
    FAIL();
  } catch (const CodeError& e) {
    EXPECT_EQ(e.display(), "Config error: Failed to read config file " + missing.string() + ": No such file or directory");
  }
  try {
    CodeConfig::from_file(dir);
    FAIL();
  } catch (const CodeError& e) {
    // Searching backwards from position 0 can match at the start and nowhere else, so this is a
    // prefix test. The reason that follows for a directory is left open.
    EXPECT_EQ(e.display().rfind("Config error: Failed to read config file ", 0), 0u);
  }
}

}  // namespace
}  // namespace zuv::config
