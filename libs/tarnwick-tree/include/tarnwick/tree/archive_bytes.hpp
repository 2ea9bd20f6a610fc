#pragma once

// Opens an RPK archive held in memory (a boot pack fetched from a source) with the archive
// reader, which reads through a file descriptor: the bytes are put into an anonymous
// in-memory file first.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tarnwick/dat/archive/rpk_reader.hpp"

namespace tarnwick::tree {

// The error is the reader's display text, or the system's when no memory file can be made.
std::expected<dat::RpkReader, std::string> open_archive_bytes(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::tree
