/*
 * Tests the tool's option handling through two entry points: parse_hex_u32, checked directly on
 * accepted and refused texts, and parse_command_line, driven through the parse helper. That helper
 * adds a program name and folds either the parsed options or the error's status and output streams
 * into one Parsed value. A successful parse gives options with status 0, and a usage error gives
 * status 2 with a message on standard error. Help and version stop parsing with status 0 and their
 * text on standard output.
 */
#include "options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrand {
namespace {

using testing::HasSubstr;

// These are the reason texts a refused hex input ends with; the refused cases compare the whole
// message, so any change of wording fails them.
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalid = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

TEST(ParseHexU32, AcceptedForms) {
  // Accepted: an optional 0x or 0X prefix, then at most one plus, then hex digits of either case.
  // Leading zeros do not count toward the 32-bit limit, so "0x00000000FFFFFFFF" still fits.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"0xA9B4", 0xA9B4},
      {"0XA9b4", 0xA9B4},
      {"A9B4", 0xA9B4},
      {"+A9B4", 0xA9B4},
      {"0x+a9b4", 0xA9B4},
      {"0xa9b4", 0xA9B4},
      {"0XA9B4", 0xA9B4},
      {"+0A9B4", 0xA9B4},
      {"0x0000000000A9B4", 0xA9B4},
      {"0", 0},
      {"0x0", 0},
      {"ffffffff", 0xFFFFFFFF},
      {"0xFFFFFFFF", 0xFFFFFFFF},
      {"000000000000000000001", 1},
      {"0x00000000FFFFFFFF", 0xFFFFFFFF},
  };
  for (const auto& [text, value] : cases) {
    auto r = parse_hex_u32(text);
    // ASSERT stops the loop at the first refusal, so *r is never read from a failed result.
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, value) << text;
  }
}

TEST(ParseHexU32, RefusedFormsNameTheWholeTextAndTheReason) {
  // Empty digits after a prefix give kEmpty. A minus, whitespace, a plus before the prefix or
  // doubled, or a non-hex character give kInvalid. More than 32 bits gives kTooLarge; "100000000g"
  // passes 32 bits at its ninth digit, before the g is read.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", kEmpty},
      {"0x", kEmpty},
      {"0X", kEmpty},
      {"+", kInvalid},
      {"-", kInvalid},
      {"0x+", kInvalid},
      {"0x-", kInvalid},
      {"-1", kInvalid},
      {"0x-1", kInvalid},
      {" A9B4", kInvalid},
      {"A9B4 ", kInvalid},
      {"0x_A9", kInvalid},
      {"++1", kInvalid},
      {"0x++1", kInvalid},
      {"+0x1", kInvalid},
      {"0x0x1", kInvalid},
      {"x1", kInvalid},
      {"0xg", kInvalid},
      {"0x100000000", kTooLarge},
      {"fffffffff", kTooLarge},
      {"0x1FFFFFFFF", kTooLarge},
      // The first problem met decides.
      {"100000000g", kTooLarge},
      {"g100000000", kInvalid},
  };
  for (const auto& [text, reason] : cases) {
    auto r = parse_hex_u32(text);
    // The streamed message is built only when r holds a value, so *r is valid there; ASSERT_FALSE
    // keeps error() from being called on a success.
    ASSERT_FALSE(r) << text << " gave " << *r;
    EXPECT_EQ(r.error(), "invalid hex u32 \"" + std::string(text) + "\": " + std::string(reason));
  }
  // The text is shown in debug form.
  EXPECT_EQ(parse_hex_u32("0x\"\t\xff").error(),
            R"(invalid hex u32 "0x\"\t\xFF": invalid digit found in string)");
}

// On success, options is set and status is 0; otherwise options is empty and status, out and err
// come from the error.
struct Parsed {
  int status = 0;
  std::string out, err;
  std::optional<KestrandOptions> options;
};

// Puts "kestrand" in front so the test arguments sit after the program name, as in a real argv.
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kestrand");
  auto r = parse_command_line(static_cast<int>(args.size()), args.data());
  if (r) return {0, "", "", std::move(*r)};
  return {r.error().status, r.error().out, r.error().err, std::nullopt};
}

TEST(CommandLine, DefaultsWithOnlyOutput) {
  const auto p = parse({"--output", "out/"});
  ASSERT_TRUE(p.options) << p.err;
  EXPECT_EQ(p.options->output.native(), "out/");
  EXPECT_FALSE(p.options->input);
  EXPECT_FALSE(p.options->eor_portal);
  EXPECT_FALSE(p.options->eor_cell);
  EXPECT_FALSE(p.options->eor_local);
  // With only --output given, these are the defaults that help also shows: landblock 0xA9B4 and
  // manifest version 2.
  EXPECT_EQ(p.options->boot_landblock, 0xA9B4u);
  EXPECT_EQ(p.options->manifest_version, 2u);
}

TEST(CommandLine, EveryOptionInBothSpellings) {
  // Mixes "--name value" and "--name=value". The landblock goes through the hex parser, so
  // "0x+00c0DE" gives 0xC0DE, and the quoted path is kept byte for byte.
  const auto p = parse({"--eor-portal", "p.dat", "--eor-cell=c.dat", "--eor-local", "l \"x\".dat",
                        "--boot-landblock=0x+00c0DE", "--manifest-version", "1", "--output=o"});
  ASSERT_TRUE(p.options) << p.err;
  EXPECT_EQ(p.options->eor_portal->native(), "p.dat");
  EXPECT_EQ(p.options->eor_cell->native(), "c.dat");
  EXPECT_EQ(p.options->eor_local->native(), "l \"x\".dat");
  EXPECT_FALSE(p.options->input);
  EXPECT_EQ(p.options->boot_landblock, 0xC0DEu);
  EXPECT_EQ(p.options->manifest_version, 1u);
  EXPECT_EQ(p.options->output.native(), "o");

  const auto q = parse({"--input", "bundle.rpk", "--output", "o", "--boot-landblock", "-0"});
  ASSERT_FALSE(q.options);  // "-0" is refused by the hex parser, not taken for an option
  EXPECT_THAT(q.err, HasSubstr(R"(invalid hex u32 "-0": invalid digit found in string)"));

  const auto r = parse({"--input=bundle.rpk", "--output", "o"});
  ASSERT_TRUE(r.options) << r.err;
  EXPECT_EQ(r.options->input->native(), "bundle.rpk");
}

TEST(CommandLine, ManifestVersionIsAnyDecimalU32) {
  const std::pair<const char*, std::uint32_t> accepted[] = {
      {"0", 0}, {"3", 3}, {"010", 10}, {"+2", 2}, {"4294967295", 4294967295u}};
  for (const auto& [text, value] : accepted) {
    const auto p = parse({"--output", "o", "--manifest-version", text});
    ASSERT_TRUE(p.options) << text << ": " << p.err;
    EXPECT_EQ(p.options->manifest_version, value) << text;
  }
  // Each of these exits with status 2 and names the option: too large, hex, signed negative,
  // padded, fractional, empty and word.
  for (const char* text : {"4294967296", "0x2", "-1", " 2", "2.0", "", "two"}) {
    const auto p = parse({"--output", "o", "--manifest-version", text});
    EXPECT_FALSE(p.options) << text;
    EXPECT_EQ(p.status, 2) << text;
    EXPECT_THAT(p.err, HasSubstr("--manifest-version")) << text;
  }
}

TEST(CommandLine, UsageErrorsEndWithStatusTwoOnStandardError) {
  struct Case {
    std::vector<const char*> args;
    std::string_view shown;  // part of the parser's message
  };
  // Covers a missing --output or missing value, unknown, abbreviated or short options, a stray
  // word, and --input with any eor option in either order. For hex errors the full message is
  // checked.
  const Case cases[] = {
      {{}, "--output"},
      {{"--output"}, "--output"},
      {{"--output", "o", "--bogus", "x"}, "--bogus"},
      {{"--output", "o", "stray"}, "stray"},
      {{"--output", "o", "-o", "x"}, "-o"},
      {{"--outp", "o"}, "--outp"},
      {{"--input", "a.rpk", "--eor-cell", "c.dat", "--output", "o"}, "--input"},
      {{"--eor-portal=p.dat", "--input=a.rpk", "--output", "o"}, "--input"},
      {{"--input", "a.rpk", "--eor-local", "l.dat", "--output", "o"}, "--eor-local"},
      {{"--output", "o", "--boot-landblock", "0x"},
       R"(invalid hex u32 "0x": cannot parse integer from empty string)"},
      {{"--output", "o", "--boot-landblock=0x100000000"},
       R"(invalid hex u32 "0x100000000": number too large to fit in target type)"},
      {{"--output", "o", "--boot-landblock", "0x_A9"},
       R"(invalid hex u32 "0x_A9": invalid digit found in string)"},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.args);
    // Failures are labelled with the first argument, or with a placeholder when argv has none.
    const std::string where = c.args.empty() ? "(no arguments)" : c.args.front();
    EXPECT_FALSE(p.options) << where;
    EXPECT_EQ(p.status, 2) << where;
    EXPECT_EQ(p.out, "") << where;
    EXPECT_THAT(p.err, HasSubstr(c.shown)) << where;
  }
}

TEST(CommandLine, HelpListsEveryOptionOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    // Help ends parsing before --output is required, which is why it exits with status 0 without
    // one.
    const auto p = parse({flag});  // no --output needed
    ASSERT_FALSE(p.options);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    for (const char* shown :
         {"tarnwick-tools",
          "Slice a tarnwick asset bundle into content-addressable shards + a manifest + a boot pack",
          "--input RPK", "--eor-portal DAT", "--eor-cell DAT", "--eor-local DAT",
          "--boot-landblock BOOT_LANDBLOCK=0xA9B4", "--manifest-version VERSION=2", "--output DIR REQUIRED",
          "--version", "Spawn-area landblock for boot-pack inclusion.",
          "Read into the `eor/portal` namespace"}) {
      EXPECT_THAT(p.out, HasSubstr(shown)) << flag;
    }
  }
}

TEST(CommandLine, VersionOnStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    // --version comes after --output and still ends parsing, printing only the version line.
    const auto p = parse({"--output", "o", flag});
    ASSERT_FALSE(p.options);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "tarnwick-tools 0.1.0\n");
    EXPECT_EQ(p.err, "");
  }
}

}  // namespace
}  // namespace kestrand
