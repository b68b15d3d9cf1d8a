// Character sets: labels as ICU and the HTML standard read them, decoding
// with U+FFFD for what does not decode, the prescan of a page's <meta>, and
// the order in which a page's mark, header and <meta> count.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/charset.hpp"
#include "platform/html_charset.hpp"
#include "platform/text.hpp"

using zuv::platform::charset_for_label;
using zuv::platform::decode_charset;
namespace html = zuv::platform::html;

namespace {

// The ICU name for a label everyone agrees on.
std::string icu(const char* label) { return charset_for_label(label).value(); }

}  // namespace

TEST(Charset, LabelsByIcuAndTheHtmlStandard) {
  struct Case {
    std::string label;
    std::optional<std::string> same_as;  // a label of the same converter; nullopt: unknown
  };
  const std::vector<Case> cases = {
      {"Shift_JIS", "sjis"}, {" shift_jis\t", "Shift_JIS"}, {"SHIFT-JIS", "Shift_JIS"}, {"windows-1251", "cp1251"},
      {"GBK", "windows-936"}, {"utf8", "UTF-8"},
      // Where the HTML standard reads a label otherwise than ICU's table.
      {"iso-8859-1", "windows-1252"}, {"Latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
      {"gb2312", "GBK"}, {"utf-16", "UTF-16LE"}, {"UTF-16BE", "UTF-16BE"},
      {"x-bogus", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {std::string("utf-8\0x", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = charset_for_label(c.label);
    if (!c.same_as) {
      EXPECT_FALSE(got) << c.label << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got, icu(c.same_as->c_str())) << c.label;
    }
  }
  EXPECT_EQ(icu("utf-8"), "UTF-8");
}

TEST(Charset, DecodesWithTheReplacementCharacter) {
  struct Case {
    std::string charset, bytes, want;
  };
  const std::vector<Case> cases = {
      {"Shift_JIS", "\x93\xfa\x96\x7b\x8c\xea", "日本語"},
      // ICU's own substitute for a bad single byte here is U+001A.
      {"Shift_JIS", "a\x82 b\xff", "a\xEF\xBF\xBD b\xEF\xBF\xBD"},
      {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},
      {"windows-1252", "caf\xe9 \x93q\x94 \x80", "café “q” €"},
      {"GBK", "\xd6\xd0\xce\xc4", "中文"},
      {"UTF-16LE", std::string("h\0i\0", 4), "hi"},
      {"UTF-16LE", std::string("h\0\x00\xd8", 4), "h\xEF\xBF\xBD"},  // a lone surrogate
      {"UTF-16BE", std::string("\0h\0", 3), "h\xEF\xBF\xBD"},        // an odd byte at the end
      {"UTF-8", "ok\xff", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string got = decode_charset(c.bytes, icu(c.charset.c_str()));
    EXPECT_EQ(got, c.want) << c.charset;
    EXPECT_TRUE(zuv::platform::is_valid_utf8(got)) << c.charset;
  }
}

TEST(Charset, PrescanFindsTheMetaAsTheStandardDoes) {
  const std::string sjis = icu("shift_jis");
  struct Case {
    std::string head;
    std::optional<std::string> want;
  };
  const std::string pad(1000, ' ');
  const std::vector<Case> cases = {
      {"<meta charset=shift_jis>", sjis},
      {"<META CHARSET=\"Shift_JIS\">", sjis},
      {"<meta charset='shift_jis'/>", sjis},
      {"<meta/charset=shift_jis>", sjis},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=shift_jis\">", sjis},
      {"<meta content='text/html;charset = \"shift_jis\"' http-equiv=content-type>", sjis},
      // A content without the pragma counts for nothing; a charset needs none.
      {"<meta content=\"text/html; charset=shift_jis\">", std::nullopt},
      {"<meta http-equiv=refresh content=\"charset=shift_jis\">", std::nullopt},
      // The first of a repeated attribute counts.
      {"<meta charset=shift_jis charset=gbk>", sjis},
      {"<meta charset=gbk content='charset=shift_jis' http-equiv=content-type>", icu("gbk")},
      // Comments, other tags and their attributes are passed over.
      {"<!-- <meta charset=gbk> --><meta charset=shift_jis>", sjis},
      {"<!--><meta charset=shift_jis>", sjis},
      {"<title a='<meta charset=gbk>'>x</title><meta charset=shift_jis>", sjis},
      {"<!doctype html><?xml x?></p ><meta charset=shift_jis>", sjis},
      {"<metas charset=gbk><meta charset=shift_jis>", sjis},
      // An unknown label: the scan goes on.
      {"<meta charset=x-bogus><meta charset=shift_jis>", sjis},
      // Labels the scan cannot have read: UTF-16 means UTF-8; x-user-defined, windows-1252.
      {"<meta charset=utf-16le>", "UTF-8"},
      {"<meta charset=x-user-defined>", icu("windows-1252")},
      // Only the first 1024 bytes count, and a tag they cut off counts for nothing.
      {pad + "<meta charset=shift_jis>", sjis},
      {pad + std::string(20, ' ') + "<meta charset=shift_jis>", std::nullopt},
      {std::string(1003, ' ') + "<meta charset=shift_jis>", std::nullopt},
      {"<!-- never closed <meta charset=shift_jis>", std::nullopt},
      {"no markup at all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(html::prescan_charset(c.head), c.want) << c.head;
}

TEST(Charset, PageOrderIsMarkThenHeaderThenMeta) {
  const std::string sjis_text = "\x93\xfa\x96\x7b";  // 日本 in Shift_JIS
  const std::string meta = "<meta charset=shift_jis>";
  struct Case {
    std::string bytes, content_type;
    bool markup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {meta + sjis_text, "text/html", true, meta + "日本"},
      {meta + sjis_text, "text/html; charset=\"Shift_JIS\"", true, meta + "日本"},
      // The header wins over the meta, and the mark over both.
      {meta + "\xd6\xd0", "text/html; charset=gbk", true, meta + "中"},
      {"\xEF\xBB\xBF" + meta + "日本", "text/html; charset=gbk", true, meta + "日本"},
      {std::string("\xFF\xFEh\0i\0", 6), "text/html; charset=shift_jis", true, "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "", false, "hi"},
      // A header label ICU does not know leaves the choice to the meta.
      {meta + sjis_text, "text/html; charset=x-bogus", true, meta + "日本"},
      // Text that is not HTML holds no meta to consult.
      {meta + sjis_text, "text/plain", false, meta + "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD{"},
      {sjis_text, "text/plain; charset=shift_jis", false, "日本"},
      // Nothing named: UTF-8, with replacement.
      {"caf\xe9", "text/html", true, "caf\xEF\xBF\xBD"},
      {"\xEF\xBB\xBF" "café", "", false, "café"},
  };
  for (const auto& c : cases) EXPECT_EQ(html::decode_page(c.bytes, c.content_type, c.markup), c.want) << c.content_type;
}
