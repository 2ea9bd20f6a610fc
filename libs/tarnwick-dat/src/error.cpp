/*
 * Turns each kind of database error into a one-line message for display, one message per variant
 * alternative.
 */
#include "tarnwick/dat/error.hpp"

#include <fmt/format.h>

#include "tarnwick/common/overloaded.hpp"

namespace tarnwick::dat {

using tarnwick::common::Overloaded;

std::string DatError::display() const {
  // Overloaded merges the lambdas into one visitor; std::visit needs a handler for every
  // alternative, so a new error kind fails to compile until it gets one here.
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("IO error: {}", e.error.display()); },
          [](const BinRead& e) { return fmt::format("Binary read error: {}", e.error.display()); },
          [](const NotFound& e) { return fmt::format("File ID {:08X} not found in provider", e.file_id); },
          [](const DuplicateNamespacedId& e) {
            // File ids print as eight uppercase hex digits, zero-padded, after the namespace.
            return fmt::format("Duplicate namespaced file {}:{:08X} detected", e.ns, e.file_id);
          },
          [](const InvalidMagic& e) { return fmt::format("Invalid magic for format: {}", e.format); },
          [](const UnsupportedVersion& e) { return fmt::format("Unsupported version: {}", e.version); },
          [](const InvalidNamespace& e) { return fmt::format("Invalid namespace: {}", e.reason); },
          [](const Corruption& e) { return fmt::format("Corruption detected: {}", e.message); },
          [](const DecompressionFailed& e) {
            return fmt::format("Failed to recover compressed file {:08X}", e.file_id);
          },
          [](const PathError& e) {
            // Wrapped errors add their own display text after the path.
            return fmt::format("Failed to open file at {}: {}", e.path.string(), e.source.display());
          },
          [](const Other& e) { return fmt::format("Other error: {}", e.message); },
      },
      v_);
}

}  // namespace tarnwick::dat
