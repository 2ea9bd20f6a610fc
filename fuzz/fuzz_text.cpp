// The tool's two text routines over arbitrary bytes.
// debug_str: the quoted form is valid UTF-8 inside double quotes, and undoing its escapes
// gives the input bytes back exactly; debug_path shows a path's bytes the same way.
// parse_hex_u32: a value it accepts is printed back in hex (with and without prefix) and
// read again to the same value; a text it refuses gets "invalid hex u32 <quoted>: <reason>"
// with one of the three reasons.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "debug_text.hpp"
#include "fuzz_support.hpp"
#include "options.hpp"

namespace {

// Encodes one code point in one to four bytes; unquote has already limited cp to 0x10FFFF and
// excluded surrogates. For 0xE9, below 0x800: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Accepts both cases; unquote checks the case each escape requires itself.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the quoting; nothing when the text is not in the quoted form.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    // A bare quote, a trailing backslash or any escape not listed below refuses, so the round trip
    // also holds debug_str to one spelling per byte.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      case 'x': {
        // \x takes exactly two upper-case digits at q[i + 1] and q[i + 2], both of which must lie
        // inside the text.
        if (i + 2 >= q.size()) return std::nullopt;
        const int hi = hex_digit(q[i + 1]), lo = hex_digit(q[i + 2]);
        // Upper-case hex only.
        if (hi < 0 || lo < 0 || (q[i + 1] >= 'a' && q[i + 1] <= 'f') || (q[i + 2] >= 'a' && q[i + 2] <= 'f')) {
          return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u': {
        if (i + 1 >= q.size() || q[i + 1] != '{') return std::nullopt;
        std::uint32_t cp = 0;
        std::size_t j = i + 2, digits = 0;
        for (; j < q.size() && q[j] != '}'; ++j, ++digits) {
          const int d = hex_digit(q[j]);
          if (d < 0 || (q[j] >= 'A' && q[j] <= 'F') || digits == 6) return std::nullopt;
          cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        if (j == q.size() || digits == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        append_utf8(out, cp);
        i = j;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Length from the lead byte; a continuation byte or 0xF8 and up as lead gives 0. The mask 0x7F
    // >> n keeps the lead's payload bits: 0x1F, 0x0F, 0x07 for two, three, four bytes.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point each length may carry, refusing overlong forms: C0 80 decodes to 0,
    // below 0x80.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void check_hex(std::string_view text) {
  auto value = kestrand::parse_hex_u32(text);
  if (value) {
    // For 0xA9B4 the forms are "a9b4", "0X0000A9B4" and "0x+a9b4", each of which must read back as
    // 0xA9B4.
    for (const auto& form : {fmt::format("{:x}", *value), fmt::format("0X{:08X}", *value), fmt::format("0x+{:x}", *value)}) {
      auto again = kestrand::parse_hex_u32(form);
      FUZZ_CHECK_MSG(again && *again == *value, form);
    }
    return;
  }
  const std::string head = "invalid hex u32 " + kestrand::debug_str(text) + ": ";
  const std::string& e = value.error();
  FUZZ_CHECK_MSG(e.starts_with(head), e);
  const std::string_view reason = std::string_view(e).substr(head.size());
  FUZZ_CHECK_MSG(reason == "cannot parse integer from empty string" || reason == "invalid digit found in string" ||
                     reason == "number too large to fit in target type",
                 e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = kestrand::debug_str(text);
  // Must hold even for invalid UTF-8 input, and unquoting must return every byte, NUL included.
  FUZZ_CHECK_MSG(valid_utf8(quoted), quoted);
  const auto back = unquote(quoted);
  FUZZ_CHECK_MSG(back && *back == text, quoted);
  FUZZ_CHECK(kestrand::debug_path(std::filesystem::path(std::string(text))) == quoted);
  check_hex(text);
  return 0;
}
