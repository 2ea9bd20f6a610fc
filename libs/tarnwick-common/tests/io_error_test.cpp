/*
 * Checks how IoError renders: errors made from errno carry their number after the strerror text,
 * and the fixed messages carry none.
 */
#include "tarnwick/common/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwick::common {
namespace {

TEST(IoError, SystemErrorsCarryTheirNumberAndPlainOnesDoNot) {
  EXPECT_EQ(IoError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(IoError::unexpected_eof().display(), "failed to fill whole buffer");
  EXPECT_EQ(IoError::write_zero().display(), "failed to write whole buffer");
}

}  // namespace
}  // namespace tarnwick::common
