/*
 * Renders a ToolError's debug form: the active variant's name followed by its fields, quoted
 * through debug_str and debug_path.
 */
#include "error.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"
#include "tarnwick/common/overloaded.hpp"

namespace kestrand {
using tarnwick::common::Overloaded;

std::string ToolError::debug() const {
  // Overloaded picks the lambda for the active alternative; a new alternative without one here
  // fails to compile. For example Validation{"x"} renders as Validation("x").
  return std::visit(Overloaded{
                        [](const DatOpen& e) {
                          return fmt::format("DatOpen({}, {})", debug_path(e.path), debug_str(e.text));
                        },
                        [](const RpkWrite& e) {
                          return fmt::format("RpkWrite({}, {})", debug_path(e.path), debug_str(e.text));
                        },
                        [](const Validation& e) { return fmt::format("Validation({})", debug_str(e.text)); },
                    },
                    v_);
}

}  // namespace kestrand
