#pragma once

// The options record of one bake, built once from the command line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrand {

struct KestrandOptions {
  std::filesystem::path output;
  std::optional<std::filesystem::path> input;
  std::optional<std::filesystem::path> eor_portal;
  std::optional<std::filesystem::path> eor_cell;
  std::optional<std::filesystem::path> eor_local;
  std::uint32_t boot_landblock = 0xA9B4;
  std::uint32_t manifest_version = 2;
};

// Hexadecimal u32 with an optional "0x"/"0X" prefix, then an optional "+".
// Error text: "invalid hex u32 {:?}: {}".
std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text);

// How a command line ends without a bake: --help, --version or a usage error. The texts are
// the parser's own, for standard output and standard error respectively.
struct CommandLineExit {
  int status = 0;  // 0 after --help / --version, 2 after a usage error
  std::string out;
  std::string err;
};

// Reads argv (argv[0] is the program) into the options of one bake.
std::expected<KestrandOptions, CommandLineExit> parse_command_line(int argc, const char* const* argv);

}  // namespace kestrand
