// The JSON toolkit itself: number text, string escapes, free values, codecs
// of every kind, positional records, and text against in-memory sources.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/config.hpp"
#include "platform/json/json.hpp"

namespace zuv::json {
namespace {

// Reads T from text and returns the error without its position, so that tables can list the bare
// message. A message without a position is returned whole, and a successful read gives the marker.
template <class T>
std::string err_text(std::string_view in) {
  try {
    from_str<T>(in);
  } catch (const JsonError& e) {
    std::string m = e.message();
    // The search runs from the end, so a quoted input that happens to contain the same words does
    // not cut the message too early.
    auto p = m.rfind(" at line ");
    return p == std::string::npos ? m : m.substr(0, p);
  }
  return "<no error>";
}

// The counterpart for reading from a Value already in memory. The message is returned uncut, so
// expected texts for this helper must match it completely.
template <class T>
std::string value_err_text(const Value& v) {
  try {
    from_value<T>(v);
  } catch (const JsonError& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(JsonNumbers, ShortestRoundTripLayout) {
  // The table pins where the layout changes: 1e15 is written out in full with `.0`, while 1e16
  // takes an exponent, and on the small side 0.00001 is written out while 1e-6 is not. A whole
  // number keeps `.0`, so it reads back as floating point, and negative zero keeps its sign.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},     {-0.0, "-0.0"},   {1.0, "1.0"},         {0.1, "0.1"},           {2.5, "2.5"},
      {100.0, "100.0"}, {1e15, "1000000000000000.0"},          {1e16, "1e16"},         {1.5e16, "1.5e16"},
      {1e21, "1e21"},   {0.0001, "0.0001"}, {0.00001, "0.00001"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"},     {123456.789, "123456.789"},
      {1.8446744073709552e19, "1.8446744073709552e19"},        {-2.25, "-2.25"},       {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
  // Shortest digits are chosen for the width of the type, so 0.8f needs just `0.8` to be read back
  // as the same float.
  EXPECT_EQ(format_f32(0.8f), "0.8");
  EXPECT_EQ(format_f32(0.7f), "0.7");
  // Once widened, the value is the double nearest to that float and not to 0.7, so telling it from
  // its neighbours takes all these digits. This is why the same float can have two texts.
  EXPECT_EQ(format_f64(static_cast<double>(0.7f)), "0.699999988079071");
  EXPECT_EQ(format_f64(static_cast<double>(0.8f)), "0.800000011920929");
}

struct Floats {
  float own = 0.8f;
  // Has the same type as `own` but goes through F32Wide, which writes the digits of the widened
  // double.
  float wide = 0.7f;
  // Infinity has no form in JSON, so this default makes the writer show what it puts in its place,
  // which is null.
  double d = std::numeric_limits<double>::infinity();
};

// The unnamed pointer carries no data. It serves to select this overload by type, which is how the
// toolkit can find the schema of a record.
const Schema<Floats>& json_schema(const Floats*) {
  // Built on the first call and then shared, so the returned reference stays valid after the
  // function ends.
  static const auto s = Record<Floats>("Floats")
                            .field("own", &Floats::own)
                            .field("wide", &Floats::wide, via<F32Wide>)
                            .field("d", &Floats::d);
  return s;
}

TEST(JsonWriter, FloatWidthsAndNonFinite) {
  EXPECT_EQ(to_string(Floats{}), R"({"own":0.8,"wide":0.699999988079071,"d":null})");
  // in a Value every float is a double
  EXPECT_EQ(dump(to_value(Floats{})), R"({"d":null,"own":0.800000011920929,"wide":0.699999988079071})");
  // Integers are accepted where a floating-point field is expected, so `1` fills `own` and `-3`
  // fills `d`.
  Floats back = from_str<Floats>(R"({"own":1,"wide":0.25,"d":-3})");
  EXPECT_EQ(back.own, 1.0f);
  EXPECT_EQ(back.d, -3.0);
  EXPECT_EQ(err_text<Floats>(R"({"d":"x"})"), "invalid type: string \"x\", expected f64");
  EXPECT_EQ(err_text<Floats>(R"({"own":true})"), "invalid type: boolean `true`, expected f32");
}

TEST(JsonWriter, StringsAreEscapedAndAlwaysValidUtf8) {
  // The control characters with a short escape use it, and the others take the four-digit form.
  // The byte 0x7f, the slash and the two bytes of `é` pass through unescaped.
  EXPECT_EQ(dump(Value("q\"b\\s\b\f\n\r\t\x01\x1f\x7f/é")), "\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é\"");
  // The literal is split because a hex escape in C++ takes as many hex digits as follow, and `b`
  // is one of them.
  std::string bad = "a\xff" "b\xe2\x82";  // a stray byte and a cut sequence
  std::string out;
  Writer w(out);
  w.string(bad);
  // The stray byte becomes one replacement character, and so does the two-byte remainder of the
  // cut sequence: one for each broken sequence and not one for each byte.
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  Value v;
  Writer vw(v);
  vw.string(bad);
  // Writing into a Value makes the same replacements, so a string does not depend on whether it
  // went through text or through a Value.
  EXPECT_EQ(v.get<std::string>(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(JsonWriter, PrettyFormEmptyAndNested) {
  Value v = parse(R"({"b":[],"a":{},"c":[1,{"x":null}]})");
  // Empty containers stay on one line in the pretty form. Object members come out sorted by key,
  // so `a` precedes `b` although the input has them the other way round.
  EXPECT_EQ(dump_pretty(v), "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"x\": null\n    }\n  ]\n}");
  EXPECT_EQ(dump(v), R"({"a":{},"b":[],"c":[1,{"x":null}]})");
}

TEST(JsonParse, FreeValues) {
  Value v = parse(R"({"k":1,"k":2,"b":-0,"n":-9223372036854775808,"u":18446744073709551615,"big":18446744073709551616})");
  EXPECT_EQ(v["k"], 2);  // a repeated key: the later member wins
  // Integers have no negative zero, so `-0` becomes a double to keep its sign. The sign bit is
  // tested because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(v["b"].is_number_float());
  EXPECT_TRUE(std::signbit(v["b"].get<double>()));
  EXPECT_EQ(v["n"].get<std::int64_t>(), INT64_MIN);
  // Here the full unsigned range stays an integer, unlike in the HCL conversion, and the double
  // begins one above it, at 18446744073709551616.
  EXPECT_EQ(v["u"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(v["big"].is_number_float());
  // A number too small for a double rounds to zero, whereas one that is too large, like 1e400
  // below, is an error.
  EXPECT_EQ(parse(" [1e-400, 0.5e1] ")[0].get<double>(), 0.0);

  // Keeps the position in the message, unlike err_text, because the exact line and column are part
  // of what is tested here.
  auto syntax = [](std::string_view in) {
    try {
      parse(in);
    } catch (const JsonError& e) {
      return e.message();
    }
    // The explicit string type is needed because each return of the lambda must have the same
    // type.
    return std::string("<no error>");
  };
  EXPECT_EQ(syntax("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(syntax("[01]"), "invalid number at line 1 column 3");
  EXPECT_EQ(syntax("{\"a\" 1}"), "expected `:` at line 1 column 6");
  EXPECT_EQ(syntax("{1:2}"), "key must be a string at line 1 column 2");
  EXPECT_EQ(syntax("\"\\x\""), "invalid escape at line 1 column 3");
  EXPECT_EQ(syntax("\"\\ud800\""), "lone leading surrogate in hex escape at line 1 column 7");
  // Running out of text inside a word is reported as an end of input. When another character
  // follows, as the space in `tru e` does, the word itself is at fault and the column is that of
  // the space.
  EXPECT_EQ(syntax("nul"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(syntax("tru e"), "expected ident at line 1 column 4");
  EXPECT_EQ(syntax(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(syntax("\"abc"), "EOF while parsing a string at line 1 column 4");
  EXPECT_EQ(syntax("[1,\n  x]"), "expected value at line 2 column 3");
  // escapes giving one to four bytes of UTF-8, with hex digits of either case
  EXPECT_EQ(parse(R"("\u0041\u00e9\u20AC\ud83d\uDE00")").get<std::string>(), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// The declared order matters, because a std::map keyed by this type is written in that order:
// `red` precedes `dark_blue`.
enum class Color { Red, Dark_Blue };
// The table serves reading and writing, and the error for an unknown variant lists the names in
// the order given here.
const EnumNames<Color>& json_enum_names(const Color*) {
  static const EnumNames<Color> n{{{Color::Red, "red"}, {Color::Dark_Blue, "dark_blue"}}};
  return n;
}

// One member for each kind of codec, with defaults that let the tests see what is written for a
// record that was never filled.
struct Kinds {
  std::uint32_t small = 0;
  std::uint64_t count = 0;
  std::int64_t signed_value = 0;
  std::optional<std::uint64_t> maybe;
  std::vector<std::string> list;
  std::map<Color, std::uint64_t> by_color;
  Color color = Color::Red;
  Value free;
};

const Schema<Kinds>& json_schema(const Kinds*) {
  // The order of the fields is the order of writing, and also the order in which a JSON array is
  // matched to them. The alias `n` is accepted on input while output uses `count`. The Usize codec
  // makes errors speak of `usize`, and the two skip rules leave an empty member out of the output.
  static const auto s = Record<Kinds>("Kinds")
                            .field("small", &Kinds::small)
                            .field("count", &Kinds::count, via<Usize>, alias("n"))
                            .field("signed", &Kinds::signed_value)
                            .field("maybe", &Kinds::maybe, via<Usize>, skip_if_none)
                            .field("list", &Kinds::list, skip_if([](const std::vector<std::string>& l) { return l.empty(); }))
                            .field("by_color", &Kinds::by_color)
                            .field("color", &Kinds::color)
                            .field("free", &Kinds::free);
  return s;
}

TEST(JsonCodecs, ValuesOfEveryKind) {
  // Unsigned members are given their largest values. The enum comes in its second form, a map with
  // one key and a null value, and the free value has its keys out of order.
  Kinds k = from_str<Kinds>(
      R"({"small":4294967295,"n":18446744073709551615,"signed":-5,"maybe":null,"list":["a"],)"
      R"("by_color":{"red":1,"dark_blue":2,"red":3},"color":{"dark_blue":null},"free":{"z":[],"a":1}})");
  EXPECT_EQ(k.small, UINT32_MAX);
  EXPECT_EQ(k.count, UINT64_MAX);
  EXPECT_EQ(k.signed_value, -5);
  EXPECT_FALSE(k.maybe);
  EXPECT_EQ(k.by_color.at(Color::Red), 3u);  // a repeated map key: the later entry wins
  EXPECT_EQ(k.color, Color::Dark_Blue);
  // `n` comes back as `count`, `maybe` is left out, and the color returns to the plain string
  // form. The record keeps its field order, while the keys inside the free value are sorted.
  EXPECT_EQ(to_string(k),
            R"({"small":4294967295,"count":18446744073709551615,"signed":-5,"list":["a"],)"
            R"("by_color":{"red":3,"dark_blue":2},"color":"dark_blue","free":{"a":1,"z":[]}})");
  EXPECT_EQ(to_string(Kinds{}), R"({"small":0,"count":0,"signed":0,"by_color":{},"color":"red","free":null})");
}

TEST(JsonCodecs, ErrorTexts) {
  // Reading is strict about types, so `2.0` is no integer even though its value is whole. Unknown
  // names are skipped with their contents, and names are case-sensitive, so `Small` does not
  // repeat `small`. An array may be shorter than the record, as `[1,2]` shows, and the fields left
  // over keep their defaults.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"small":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"small":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"count":"1"})", "invalid type: string \"1\", expected usize"},
      {R"({"maybe":2.0})", "invalid type: floating point `2.0`, expected usize"},
      {R"({"signed":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"count":1,"n":2})", "duplicate field `count`"},
      {R"({"list":null})", "invalid type: null, expected a sequence"},
      {R"({"list":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"by_color":[]})", "invalid type: sequence, expected a map"},
      {R"({"by_color":{"Red":1}})", "unknown variant `Red`, expected `red` or `dark_blue`"},
      {R"({"color":"blue"})", "unknown variant `blue`, expected `red` or `dark_blue`"},
      {R"({"color":{}})", "invalid value: map, expected map with a single key"},
      {R"({"color":{"red":null,"dark_blue":null}})", "invalid value: map, expected map with a single key"},
      {R"({"color":{"red":{}}})", "invalid type: map, expected unit"},
      {R"({"color":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"small":1,"Small":"ignored","x":{"deep":[1,2]}})", "<no error>"},
      {R"(true)", "invalid type: boolean `true`, expected struct Kinds"},
      {R"([1,2,3,null,[],{},"red",null,9])", "trailing characters"},
      {R"([1,2])", "<no error>"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text<Kinds>(c.in), c.err) << c.in;
  // The record has eight fields and the array nine elements. In text the reader finds the ninth
  // where the end should be and calls it trailing, while a Value knows its length, so the message
  // can give it.
  EXPECT_EQ(value_err_text<Kinds>(parse(R"([1,2,3,null,[],{},"red",null,9])")),
            "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(value_err_text<Kinds>(parse(R"({"color":{"red":null,"dark_blue":null}})")),
            "invalid value: map, expected map with a single key");
}

TEST(JsonSource, DeepValuesOnlyLimitedInText) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // The text is well formed, so the depth of 200 is what is refused. The limit bounds the
  // recursion of the parser on input from outside.
  EXPECT_EQ(err_text<Value>(deep), "recursion limit exceeded");
  Value v = Value::array();
  Value* cur = &v;
  // Each round appends an array and moves the pointer to it. The pointer stays valid because the
  // outer arrays are not changed again once the loop has gone deeper.
  for (int i = 0; i < 200; ++i) {
    cur->push_back(Value::array());
    cur = &cur->back();
  }
  // A value already in memory is read at the same depth without the limit.
  EXPECT_EQ(from_value<Value>(v), v);
}

TEST(JsonSource, StorageBackendForms) {
  using config::StorageBackend;
  EXPECT_EQ(from_str<StorageBackend>("\"memory\""), StorageBackend::Memory);
  // A variant may be written as a bare string or as a map from its name to null. Anything but null
  // after the name is refused, as the `{}` further down shows, and output uses the string form.
  EXPECT_EQ(from_str<StorageBackend>(R"({"custom":null})"), StorageBackend::Custom);
  EXPECT_EQ(to_string(StorageBackend::File), "\"file\"");
  EXPECT_EQ(err_text<StorageBackend>("\"Memory\""), "unknown variant `Memory`, expected one of `memory`, `file`, `custom`");
  EXPECT_EQ(err_text<StorageBackend>(R"({"custom":{}})"), "invalid type: map, expected unit");
  EXPECT_EQ(err_text<StorageBackend>("[]"), "invalid type: sequence, expected string or map");
}

}  // namespace
}  // namespace zuv::json
