/*
 * Tests the two ways to build a ResourceNamespace and the UTF-8 error text they share. new_ takes
 * a label and is expected to check length before NUL bytes, while from_bytes takes a fixed 32-byte
 * array and checks trailing data, then emptiness, then UTF-8. Every accepted case is checked
 * through both accessors: as_str must return the label and bytes its zero-padded form, so the two
 * constructors round-trip through each other. describe_utf8_error is also tested on its own, and
 * returns an empty string for valid input.
 */
#include "tarnwick/dat/resource.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::dat {
namespace {

using namespace std::literals;

// Exactly 32 bytes, the longest label accepted; appending one character gives the 33-byte failure
// case below.
constexpr std::string_view k32 = "abcdefghijklmnopqrstuvwxyz/01234";

// Builds the expected 32-byte form of a label: the label at the front and zeros after it. A label
// longer than Bytes would overrun the copy, so callers pass at most 32 bytes.
ResourceNamespace::Bytes padded(std::string_view label) {
  ResourceNamespace::Bytes b{};
  std::copy(label.begin(), label.end(), b.begin());
  return b;
}

TEST(ResourceNamespace, NewChecksInOrder) {
  struct Case {
    std::string label;
    std::optional<std::string> reason;  // nullopt: accepted
  };
  // 33 bytes with a NUL at index 3, so this label breaks both rules at once; the expected message
  // shows that the length check wins.
  const std::string long33 = "eor\0"s + std::string(29, 'x');
  const Case cases[] = {
      {"", "namespace label cannot be empty"},
      {std::string(k32), std::nullopt},
      {std::string(k32) + "5", "namespace label 'abcdefghijklmnopqrstuvwxyz/012345' exceeds 32 bytes"},
      {long33, "namespace label '" + long33 + "' exceeds 32 bytes"},  // length is checked first
      {"eor\0x"s, "namespace label 'eor\0x' contains a NUL byte"s},
      {"\0"s, "namespace label '\0' contains a NUL byte"s},
      {"eor/portal", std::nullopt},
      {"a b/\x01\x7F\xC3\xA9", std::nullopt},  // nothing but NUL is restricted
  };
  for (const Case& c : cases) {
    auto ns = ResourceNamespace::new_(c.label);
    // A nullopt reason means the label must be accepted and both accessors must reproduce it.
    // Otherwise the error must be of the InvalidNamespace kind, with the reason after the "Invalid
    // namespace: " prefix.
    if (!c.reason) {
      ASSERT_TRUE(ns) << c.label;
      EXPECT_EQ(ns->as_str(), c.label);
      EXPECT_EQ(ns->bytes(), padded(c.label));
    } else {
      ASSERT_FALSE(ns) << c.label;
      ASSERT_TRUE(ns.error().is<DatError::InvalidNamespace>());
      EXPECT_EQ(ns.error().display(), "Invalid namespace: " + *c.reason);
    }
  }
}

TEST(ResourceNamespace, FromBytesChecksInOrder) {
  struct Case {
    const char* name;
    ResourceNamespace::Bytes bytes;
    std::optional<std::string> reason;
  };
  // Takes a padded label and overwrites one byte, so that data can be placed at a chosen index
  // after the terminator.
  auto with = [](std::string_view label, std::size_t at, std::uint8_t v) {
    auto b = padded(label);
    b[at] = v;
    return b;
  };
  const std::string trailing = "namespace bytes must be zero-padded without embedded trailing data";
  // In "zero then data", index 0 is zero, so the label is empty, and index 31 holds 'x'. The
  // trailing-data message is expected, which proves that check runs before the emptiness check.
  const Case cases[] = {
      {"all zero", {}, "namespace label cannot be empty"},
      {"zero then data", with("", 31, 'x'), trailing},  // trailing data beats emptiness
      {"data after the terminator", padded("eor\0x"sv), trailing},
      {"lone 0xFF", padded("\xFF"), "namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut sequence", padded("\xE2\x82"), "namespace bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"bad byte later", padded("eor/\xC3\xA9\xC3("),
       "namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 6"},
      {"full 32 bytes", padded(k32), std::nullopt},
      {"eor/portal", padded("eor/portal"), std::nullopt},
  };
  for (const Case& c : cases) {
    auto ns = ResourceNamespace::from_bytes(c.bytes);
    if (!c.reason) {
      ASSERT_TRUE(ns) << c.name;
      EXPECT_EQ(ns->bytes(), c.bytes);
      // as_str is expected to end at the first NUL. For "full 32 bytes", find returns npos and
      // substr keeps all 32 bytes.
      const std::string_view all(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
      EXPECT_EQ(ns->as_str(), all.substr(0, all.find('\0')));
    } else {
      ASSERT_FALSE(ns) << c.name;
      EXPECT_EQ(ns.error().display(), "Invalid namespace: " + *c.reason) << c.name;
    }
  }
  // Round trip: the padded bytes made by new_ must be accepted by from_bytes and give back the
  // same label.
  auto portal = ResourceNamespace::from_bytes(ResourceNamespace::new_("eor/portal")->bytes());
  ASSERT_TRUE(portal);
  EXPECT_EQ(portal->as_str(), "eor/portal");
  EXPECT_EQ(ResourceNamespace::new_(k32)->as_str(), k32);
}

TEST(Utf8Description, FollowsTheMaximalSubpartRule) {
  struct Case {
    std::string bytes;
    std::string description;  // empty: valid
  };
  // The count is the length of the longest valid prefix of a sequence that then breaks, or 1 when
  // the lead byte cannot start a sequence at all. A valid prefix cut off by the end of input is
  // reported as incomplete instead.
  auto invalid = [](int n, int i) { return fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, i); };
  auto incomplete = [](int i) { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
  const Case cases[] = {
      {"", ""},
      {"plain", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", ""},  // 2, 3 and 4 bytes, U+10FFFF
      {"a\x80", invalid(1, 1)},                                   // lone continuation
      {"\xC0\x80", invalid(1, 0)},                                // never a lead byte
      {"\xC1\xBF", invalid(1, 0)},
      {"\xF5\x80\x80\x80", invalid(1, 0)},
      {"\xC2", incomplete(0)},
      {"\xC2\x41", invalid(1, 0)},
      {"\xE0\x80\x80", invalid(1, 0)},  // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", invalid(1, 0)},  // surrogate: ED needs 80..9F next
      {"\xE0\xA0", incomplete(0)},
      {"\xE0\xA0\x41", invalid(2, 0)},
      {"\xF0\x8F\x80\x80", invalid(1, 0)},  // overlong
      {"\xF4\x90\x80\x80", invalid(1, 0)},  // past U+10FFFF
      {"\xF0\x90\x80", incomplete(0)},
      {"\xF0\x90\x80\x41", invalid(3, 0)},
      {"\xF0\x90\x41\x80", invalid(2, 0)},
      {"ab\xE2\x82", incomplete(2)},
      {"h\xC3\xA9llo\xFF", invalid(1, 6)},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    // The cast is needed because describe_utf8_error takes a span of uint8_t. PrintToString shows
    // the raw bytes of a failing case.
    EXPECT_EQ(describe_utf8_error({p, c.bytes.size()}), c.description) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace tarnwick::dat
