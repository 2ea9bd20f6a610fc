/*
 * Builds the quoted debug form of texts and paths. debug_str decodes UTF-8 one code point at a
 * time. It gives fixed escapes to quote, backslash and four controls, and copies printable ASCII
 * as it is. Every other code point is either escaped or copied, as decided by needs_escape from
 * its ICU general category. debug_path passes a path's native bytes through the same routine.
 */
#include "debug_text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <iterator>

#include "tarnwick/common/utf8.hpp"

namespace kestrand {
namespace {

// Only reached for code points outside printable ASCII that the fixed escapes do not cover.
bool needs_escape(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return cp != U' ';
    default:
      // Combining marks would otherwise fuse with the quote or backslash before them.
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace

std::string debug_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    // A broken sequence is escaped one byte at a time: a continuation byte never starts one.
    const auto d = tarnwick::common::decode_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!d) {
      // For example a lone 0xFF byte becomes "\xFF", and decoding resumes at the next byte.
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (d->code_point) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (d->code_point >= 0x20 && d->code_point < 0x7F) {
          out.push_back(static_cast<char>(d->code_point));
        } else if (needs_escape(d->code_point)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(d->code_point));
        } else {
          // Appends the original bytes of the sequence rather than re-encoding the code point.
          out.append(text.substr(0, d->length));
        }
    }
    text.remove_prefix(d->length);
  }
  out.push_back('"');
  return out;
}

std::string debug_path(const std::filesystem::path& path) {
  return debug_str(path.native());
}

}  // namespace kestrand
