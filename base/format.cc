/*
 * Renders text and times for logs and replies. Quote decodes its input one UTF-8 sequence at a
 * time and hands each character to the escaper it shares with QuoteChar; bytes that do not decode
 * are written as hex. The time functions work in whole seconds, one in local time and one in UTC.
 */
#include "base/format.h"

#include <ctime>

namespace tervane {

namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point and its
// length, or length 0 when the bytes are not valid UTF-8.
std::pair<char32_t, size_t> DecodeUtf8(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte's high bits give the length; min is the smallest code point that needs that many
  // bytes.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // counts as invalid.
  if (i + len > text.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E9 85 8D goes from 0x9 to 0x245 to 0x914D.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms as well as surrogates and values out of range: C0 80 decodes to 0,
  // below its minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Printable in the sense of a quoting routine: letters, marks, numbers,
// punctuation, symbols and the ASCII space. A compact approximation: the C0/C1
// controls, DEL, the Unicode format and separator blocks, surrogates and
// non-characters count as non-printable.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  if (c == 0xAD) return false;                       // soft hyphen (format)
  if (c >= 0x2000 && c <= 0x200F) return c < 0x200B; // spaces print, ZW* do not
  if (c == 0x2028 || c == 0x2029) return false;
  if (c >= 0x202A && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c == 0xFEFF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // The mask ignores the lowest bit and the plane, so this catches the last two code points of
  // every plane, such as U+FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;      // private use
  if (c >= 0xF0000) return false;
  return true;
}

void AppendEscaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the enclosing quote is escaped, so a double quote passes through QuoteChar unchanged.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (c < 0x80 && c != 0x7F && c >= 0x20) {
    out += static_cast<char>(c);
  } else if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (IsPrintable(c)) {
    // Re-encode as UTF-8.
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  } else if (c < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = DecodeUtf8(text, i);
    if (len == 0) {
      // Skips just one byte, so decoding resumes at the next: E9 41 gives \xe9 and then A.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    AppendEscaped(out, cp, '"');
    i += len;
  }
  out += '"';
  return out;
}

std::string QuoteChar(char32_t c) {
  std::string out = "'";
  AppendEscaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Fixed English names, because strftime's would follow the locale. tm_wday counts from Sunday
  // and tm_mon from January, both from 0, so they index the tables directly.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tervane
