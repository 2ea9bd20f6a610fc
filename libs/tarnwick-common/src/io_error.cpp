/*
 * Builds IoError values: the ones made from errno keep the code and its strerror text, and the
 * fixed ones carry code 0.
 */
#include "tarnwick/common/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarnwick::common {

IoError IoError::from_errno(int code) { return IoError{code, std::strerror(code)}; }
IoError IoError::unexpected_eof() { return IoError{0, "failed to fill whole buffer"}; }
IoError IoError::write_zero() { return IoError{0, "failed to write whole buffer"}; }

std::string IoError::display() const {
  // A zero code marks a fixed error, shown without the suffix; ENOENT gives "No such file or
  // directory (os error 2)".
  return os_code != 0 ? fmt::format("{} (os error {})", message, os_code) : message;
}

std::string os_error_text(int code) { return IoError::from_errno(code).display(); }

}  // namespace tarnwick::common
