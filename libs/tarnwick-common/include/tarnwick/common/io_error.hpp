#pragma once

// An I/O failure as users see it: the system's message and error number
// ("No such file or directory (os error 2)"), or a plain message for failures the
// system did not report, such as a file that ends before a read is complete.

#include <string>

namespace tarnwick::common {

struct IoError {
  int os_code = 0;      // errno, or 0 when the failure is not a system error
  std::string message;  // strerror text, or the plain message

  static IoError from_errno(int code);
  static IoError unexpected_eof();          // "failed to fill whole buffer"
  static IoError write_zero();              // "failed to write whole buffer"

  std::string display() const;
};

// "{message} (os error {n})" for an errno value.
std::string os_error_text(int code);

}  // namespace tarnwick::common
