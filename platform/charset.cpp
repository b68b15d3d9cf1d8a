/*
 * Finds the ICU converter a charset label stands for, recognises a leading byte order mark, and
 * turns bytes into UTF-8 by way of UTF-16. A label is trimmed, lowercased, redirected for some
 * aliases and then tested by opening a converter; the name that results can be handed to
 * decode_charset, which opens a converter again. Each converter lives for one call, so calls share
 * no conversion state. Decoding reports no error of its own: where ICU fails, the bytes go through
 * utf8_lossy instead.
 */
#include "platform/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <memory>

#include "platform/text.hpp"

namespace zuv::platform {

namespace {

struct CloseConverter {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, CloseConverter>;

// Null when ICU cannot open the name. U_FAILURE is false for ICU's warnings, so an ambiguous alias
// still opens.
Converter open_converter(const std::string& name) {
  UErrorCode err = U_ZERO_ERROR;
  Converter c(ucnv_open(name.c_str(), &err));
  if (U_FAILURE(err)) c.reset();
  return c;
}

// U+FFFD for every sequence that does not decode. ICU's own substitute
// callback writes U+001A for a bad single byte in some character sets
// (Shift_JIS among them), a control character the text never held.
void substitute_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                     UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  static constexpr UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  // ICU enters with the decode failure in err. Clearing it lets the conversion go on past the bad
  // sequence, and lets this write run at all, since ICU functions do nothing when handed a
  // failure.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::string> charset_for_label(std::string_view label) {
  while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
  // ICU opens its default converter for an empty name and reads a name to its first NUL.
  if (label.empty() || label.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string lower = ascii_lower(label);
  // Entries of both tables must be lowercase, as they are compared with the lowered label.
  static constexpr std::string_view kWindows1252[] = {
      "ansi_x3.4-1968", "ascii", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
      "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii"};
  static constexpr std::string_view kGbk[] = {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312",
                                              "gb_2312-80", "iso-ir-58", "x-gbk"};
  std::string name = lower;
  for (std::string_view l : kWindows1252)
    if (lower == l) name = "windows-1252";
  for (std::string_view l : kGbk)
    if (lower == l) name = "GBK";
  if (lower == "utf-16") name = "UTF-16LE";
  Converter c = open_converter(name);
  if (!c) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  // The name may not outlive the converter, so it is returned as a copy.
  const char* canonical = ucnv_getName(c.get(), &err);
  if (U_FAILURE(err) || !canonical) return std::nullopt;
  return std::string(canonical);
}

std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return ByteOrderMark{"UTF-8", 3};
  if (bytes.starts_with("\xFE\xFF")) return ByteOrderMark{"UTF-16BE", 2};
  if (bytes.starts_with("\xFF\xFE")) return ByteOrderMark{"UTF-16LE", 2};
  return std::nullopt;
}

std::string decode_charset(std::string_view bytes, const std::string& charset) {
  if (charset == "UTF-8") return utf8_lossy(bytes);
  Converter c = open_converter(charset);
  if (!c) return utf8_lossy(bytes);
  UErrorCode err = U_ZERO_ERROR;
  ucnv_setToUCallBack(c.get(), substitute_fffd, nullptr, nullptr, nullptr, &err);
  // Most bytes give at most one UTF-16 unit; a longer answer is measured first.
  std::u16string wide(bytes.size() + 16, u'\0');
  // Can run twice: ucnv_toUChars resets the converter first, and on overflow still returns the
  // full length needed. Ten bytes get 26 units; if 40 are needed, the second run gets 41, one for
  // the terminator.
  auto to_wide = [&] {
    err = U_ZERO_ERROR;
    return ucnv_toUChars(c.get(), reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                         bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  };
  int32_t n = to_wide();
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    wide.assign(static_cast<std::size_t>(n) + 1, u'\0');
    n = to_wide();
  }
  if (U_FAILURE(err)) return utf8_lossy(bytes);
  // A UTF-16 unit takes at most 3 bytes in UTF-8, and a surrogate pair 4 for its two units, so
  // this cannot overflow.
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int32_t len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(wide.data()),
                     n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return utf8_lossy(bytes);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace zuv::platform
