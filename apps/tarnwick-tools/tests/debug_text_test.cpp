#include "debug_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <random>
#include <string>

#include "error.hpp"

namespace kestrand {
namespace {

using namespace std::string_literals;

struct Case {
  std::string input;
  std::string expected;  // without the surrounding quotes
  std::string name;      // the test's name
};

class DebugStrTest : public testing::TestWithParam<Case> {};

TEST_P(DebugStrTest, QuotesAndEscapes) {
  EXPECT_EQ(debug_str(GetParam().input), "\"" + GetParam().expected + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DebugStrTest,
    testing::Values(
        Case{"", "", "Empty"},
        Case{"plain text/with: punctuation!", "plain text/with: punctuation!", "PlainText"},
        Case{R"(say "hi" \ bye)", R"(say \"hi\" \\ bye)", "QuotesAndBackslashes"},
        Case{"it's", "it's", "Apostrophe"},
        Case{"a\tb\rc\nd\0e"s, R"(a\tb\rc\nd\0e)", "TabReturnNewlineZero"},
        // Other controls, ASCII and C1.
        Case{"\x1b[0m\x7f\x01", R"(\u{1b}[0m\u{7f}\u{1})", "AsciiControls"},
        Case{"\u0085", R"(\u{85})", "C1Control"},
        // Printable non-ASCII stays as it is.
        Case{"café 日本 🦀 Ωμέγα", "café 日本 🦀 Ωμέγα", "PrintableNonAscii"},
        // Spaces other than U+0020, line and paragraph separators.
        Case{"a\u00a0b\u3000c\u2028d\u2029", R"(a\u{a0}b\u{3000}c\u{2028}d\u{2029})",
             "OtherSpacesAndSeparators"},
        // Format characters, private use, unassigned code points and non-characters.
        Case{"\u200b\u00ad\ufeff\u200d", R"(\u{200b}\u{ad}\u{feff}\u{200d})", "FormatCharacters"},
        Case{"\ue000\U000F0000\u0378\U0010FFFF", R"(\u{e000}\u{f0000}\u{378}\u{10ffff})",
             "PrivateUseUnassignedNonCharacters"},
        // Grapheme extenders are escaped, other marks are not: U+0903 is a spacing mark that
        // does not extend, U+09BE is a spacing mark that does.
        Case{"e\u0301\ufe0f", R"(e\u{301}\u{fe0f})", "GraphemeExtenders"},
        Case{"\u0903", "\u0903", "SpacingMarkThatDoesNotExtend"},
        Case{"\u09be", R"(\u{9be})", "SpacingMarkThatExtends"},
        // Bytes that are not UTF-8: each is escaped and decoding resumes at the next byte.
        Case{"\xff", R"(\xFF)", "LoneByteFF"}, Case{"a\x80z", R"(a\x80z)", "LoneContinuationByte"},
        Case{"\xc3\xa9\xff\xc3\xa9", R"(é\xFFé)", "InvalidByteBetweenScalars"},
        Case{"\xe6\x97", R"(\xE6\x97)", "TruncatedThreeByteSequence"},
        Case{"\xe6\x97z\xe6\x97\xa5", R"(\xE6\x97z日)", "TruncatedThenComplete"},
        Case{"\xf0\x9f\xa6", R"(\xF0\x9F\xA6)", "TruncatedFourByteSequence"},
        Case{"\xf0\x9f\xa6\xf0\x9f\xa6\x80", R"(\xF0\x9F\xA6🦀)", "TruncatedFourByteThenComplete"},
        Case{"\xc0\xaf\xc1\xbf", R"(\xC0\xAF\xC1\xBF)", "OverlongTwoByte"},  // overlong
        Case{"\xe0\x80\xaf\xf0\x8f\xbf\xbf", R"(\xE0\x80\xAF\xF0\x8F\xBF\xBF)", "OverlongThreeAndFourByte"},
        Case{"\xed\xa0\x80\xed\xbf\xbf", R"(\xED\xA0\x80\xED\xBF\xBF)", "Surrogates"},    // surrogates
        Case{"\xf4\x90\x80\x80\xf5\x80", R"(\xF4\x90\x80\x80\xF5\x80)", "AboveMaximum"},  // above U+10FFFF
        // The last scalar values before the surrogates and at the top: one assigned, one not.
        Case{"\xed\x9f\xbb\xf4\x8f\xbf\xbf", "\ud7fb\\u{10ffff}", "LastScalarsBeforeSurrogatesAndAtTop"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(DebugPath, ShowsThePathBytes) {
  EXPECT_EQ(debug_path("out/manifest.json"), R"("out/manifest.json")");
  EXPECT_EQ(debug_path("dir/\"q\"\\x\xff\xfe.dat"), R"("dir/\"q\"\\x\xFF\xFE.dat")");
  EXPECT_EQ(debug_path("tab\there/é"), R"("tab\there/é")");
}

// Reverses the escaping, so that a round trip shows nothing is lost or merged.
std::string unescape(std::string_view quoted) {
  EXPECT_GE(quoted.size(), 2u);
  EXPECT_EQ(quoted.front(), '"');
  EXPECT_EQ(quoted.back(), '"');
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      EXPECT_NE(s[i], '"') << "unescaped quote in " << quoted;
      out.push_back(s[i]);
      continue;
    }
    const char e = s.at(++i);
    switch (e) {
      case '"':
      case '\\':
        out.push_back(e);
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case '0':
        out.push_back('\0');
        break;
      case 'x':
        out.push_back(static_cast<char>(std::stoul(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
        break;
      case 'u': {
        const std::size_t close = s.find('}', i);
        const auto cp =
            static_cast<UChar32>(std::stoul(std::string(s.substr(i + 2, close - i - 2)), nullptr, 16));
        char buf[4];
        std::int32_t n = 0;
        UBool bad = false;
        U8_APPEND(buf, n, 4, cp, bad);
        EXPECT_FALSE(bad);
        out.append(buf, static_cast<std::size_t>(n));
        i = close;
        break;
      }
      default:
        ADD_FAILURE() << "unknown escape \\" << e << " in " << quoted;
    }
  }
  return out;
}

bool is_utf8(std::string_view s) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

TEST(DebugStr, RandomBytesRoundTripIntoValidUtf8) {
  std::mt19937 rng(20240611);
  // Mostly bytes that start, continue or break multi-byte sequences.
  const std::string alphabet =
      "a\"\\\t\0\x7f\xc2\xc3\xdf\xe0\xe6\xed\xef\xf0\xf4\xf5\x80\x8f\x90\x97\x9f\xa0\xa5\xbf\xff"s;
  for (int round = 0; round < 3000; ++round) {
    std::string input(rng() % 12, '\0');
    for (char& c : input) c = alphabet[rng() % alphabet.size()];
    const std::string shown = debug_str(input);
    ASSERT_TRUE(is_utf8(shown)) << shown;
    ASSERT_EQ(unescape(shown), input) << shown;
  }
}

struct ErrorCase {
  ToolError error;
  std::string expected;
};

TEST(ToolErrorDebug, NamesTheVariantAndQuotesEachField) {
  const ErrorCase cases[] = {
      {ToolError::validation("--eor-portal or --input required"),
       R"-(Validation("--eor-portal or --input required"))-"},
      {ToolError::DatOpen{"a.dat", "Failed to open file at a.dat: No such file or directory (os error 2)"},
       R"-(DatOpen("a.dat", "Failed to open file at a.dat: No such file or directory (os error 2)"))-"},
      {ToolError::RpkWrite{"out/boot.rpk", "IO error: No space left on device (os error 28)"},
       R"-(RpkWrite("out/boot.rpk", "IO error: No space left on device (os error 28)"))-"},
      // A message that embeds a path in debug form shows that path's quotes escaped.
      {ToolError::validation(fmt::format("create output dir {}: {}", debug_path("out\n\"x\""),
                                         "Permission denied (os error 13)")),
       R"-(Validation("create output dir \"out\\n\\\"x\\\"\": Permission denied (os error 13)"))-"},
      {ToolError::DatOpen{"bad\xff.dat", ""}, R"-(DatOpen("bad\xFF.dat", ""))-"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.expected);
}

}  // namespace
}  // namespace kestrand
