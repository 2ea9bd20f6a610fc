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

}  // namespace kestrand
