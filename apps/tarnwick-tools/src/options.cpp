#include "options.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <sstream>
#include <vector>

#include "debug_text.hpp"

namespace kestrand {
namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

// Digits of one radix after an optional "+"; the first problem met left to right decides.
std::expected<std::uint32_t, std::string_view> parse_u32_digits(std::string_view digits, unsigned radix) {
  if (digits.empty()) return std::unexpected(kEmpty);
  if (digits == "+" || digits == "-") return std::unexpected(kInvalidDigit);
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : digits) {
    unsigned digit = radix;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z')
      digit = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = static_cast<unsigned>(c - 'A') + 10;
    if (digit >= radix) return std::unexpected(kInvalidDigit);
    value = value * radix + digit;
    if (value > 0xFFFFFFFFu) return std::unexpected(kTooLarge);
  }
  return static_cast<std::uint32_t>(value);
}

// Unsigned decimal, as strict as the hex form: no sign but "+", no blanks, no other radix.
std::expected<std::uint32_t, std::string> parse_dec_u32(std::string_view text) {
  auto value = parse_u32_digits(text, 10);
  if (!value) return std::unexpected(fmt::format("invalid u32 {}: {}", debug_str(text), value.error()));
  return *value;
}

constexpr const char* kAbout =
    "Slice a tarnwick asset bundle into content-addressable shards + a manifest + a boot pack";
constexpr const char* kInputHelp =
    "Existing RPK bundle to shard. Mutually-exclusive with `--eor-portal` / `--eor-cell` / `--eor-local`";
constexpr const char* kPortalHelp =
    "Canonical retail `client_portal.dat`. Read into the `eor/portal` namespace";
constexpr const char* kCellHelp = "Canonical retail `client_cell_1.dat`. Read into the `eor/cell` namespace";
constexpr const char* kLocalHelp =
    "Canonical retail `client_local_English.dat`. Read into the `eor/local` namespace";
constexpr const char* kBootHelp =
    "Spawn-area landblock for boot-pack inclusion. Hex (`0xA9B4`, default Ostmere). The default is given "
    "as text so that it passes through `parse_hex_u32` exactly like a typed value (a numeric default "
    "would be shown in decimal and then read back as hex, which would change it).";
constexpr const char* kVersionHelp =
    "Manifest schema version to emit (1 or 2). Phase 5.2 obj 5 added v2 as the new default; v1 stays "
    "available for one release cycle to drain in-flight CDN deploys. v2 emission produces a ≈2 KB "
    "top-level JSON + per-namespace binary catalogs in `manifest/` + 2-level-prefix shard layout + "
    "convention-URL symlinks";
constexpr const char* kOutputHelp =
    "Output directory. Created if missing. Will contain `manifest.json`, `shards/`, `boot.rpk`, and (v2 "
    "only) `manifest/<namespace>.bin` per-namespace catalogs";

// A CLI11 check: empty when the text is accepted, else the reason shown in the usage error.
template <class Parse>
std::function<std::string(const std::string&)> refuse_with(Parse parse) {
  return [parse](const std::string& text) {
    auto value = parse(text);
    return value ? std::string() : value.error();
  };
}

// The options that take a value.
constexpr std::string_view kValueOptions[] = {"--input",     "--eor-portal",     "--eor-cell",
                                              "--eor-local", "--boot-landblock", "--manifest-version",
                                              "--output"};

bool takes_value(std::string_view name) {
  for (const auto option : kValueOptions)
    if (name == option) return true;
  return false;
}

// The arguments in the reverse order CLI11 reads them from, with "--name=" (nothing after the
// "=") given as "--name" and an empty value: CLI11 would otherwise take the next argument, or
// report the value as missing, where the empty text must reach the option's own check.
std::vector<std::string> reversed_arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (takes_value(arg) && i + 1 < argc) {  // "--name value": the value is taken as it is
      args.emplace_back(arg);
      args.emplace_back(argv[++i]);
    } else if (arg.starts_with("--") && arg.ends_with('=') && arg.find('=') == arg.size() - 1 &&
               takes_value(arg.substr(0, arg.size() - 1))) {
      args.emplace_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
    } else {
      args.emplace_back(arg);
    }
  }
  std::reverse(args.begin(), args.end());
  return args;
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  auto value = parse_u32_digits(digits, 16);
  if (!value) return std::unexpected(fmt::format("invalid hex u32 {}: {}", debug_str(text), value.error()));
  return *value;
}

std::expected<KestrandOptions, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{kAbout, "tarnwick-tools"};
  app.set_version_flag("-V,--version", "tarnwick-tools 0.1.0");

  std::string output, input, portal, cell, local;
  // Defaults are texts so that they go through the same parsers as typed values.
  std::string boot_landblock = "0xA9B4";
  std::string manifest_version = "2";
  try {
    auto* input_opt = app.add_option("--input", input, kInputHelp)->type_name("RPK");
    auto* portal_opt = app.add_option("--eor-portal", portal, kPortalHelp)->type_name("DAT");
    auto* cell_opt = app.add_option("--eor-cell", cell, kCellHelp)->type_name("DAT");
    auto* local_opt = app.add_option("--eor-local", local, kLocalHelp)->type_name("DAT");
    app.add_option("--boot-landblock", boot_landblock, kBootHelp)
        ->type_name("BOOT_LANDBLOCK")
        ->capture_default_str()
        ->check(refuse_with(parse_hex_u32));
    app.add_option("--manifest-version", manifest_version, kVersionHelp)
        ->type_name("VERSION")
        ->capture_default_str()
        ->check(refuse_with(parse_dec_u32));
    app.add_option("--output", output, kOutputHelp)->type_name("DIR")->required();
    input_opt->excludes(portal_opt)->excludes(cell_opt)->excludes(local_opt);
    // The help text already names the conflict; CLI11's own note lists it in pointer order,
    // which would make the help output differ from run to run.
    input_opt->option_text("RPK");
    for (auto* dat : {portal_opt, cell_opt, local_opt}) dat->option_text("DAT");

    app.parse(reversed_arguments(argc, argv));

    KestrandOptions options;
    options.output = output;
    if (input_opt->count() > 0) options.input = input;
    if (portal_opt->count() > 0) options.eor_portal = portal;
    if (cell_opt->count() > 0) options.eor_cell = cell;
    if (local_opt->count() > 0) options.eor_local = local;
    // Typed or default, both texts passed their checks; reading them again cannot fail.
    options.boot_landblock = parse_hex_u32(boot_landblock).value();
    options.manifest_version = parse_dec_u32(manifest_version).value();
    return options;
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    const int code = app.exit(e, out, err);
    // CLI11 has an exit code per kind of error; every usage error ends with status 2.
    return std::unexpected(CommandLineExit{code == 0 ? 0 : 2, out.str(), err.str()});
  } catch (const std::exception& e) {
    return std::unexpected(CommandLineExit{2, "", fmt::format("{}\n", e.what())});
  }
}

}  // namespace kestrand
