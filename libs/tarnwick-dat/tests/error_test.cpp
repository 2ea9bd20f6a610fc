/*
 * Checks every DatError alternative, built from IoError, ReadError and the nested error types: its
 * position in variant() and the exact text display() gives. The indices run from 0 to 10 in table
 * order, so reordering the alternatives fails here.
 */
#include "tarnwick/dat/error.hpp"

#include <gtest/gtest.h>

namespace tarnwick::dat {
namespace {

TEST(DatError, EachVariantDisplaysItsText) {
  struct Case {
    DatError error;
    std::size_t index;
    std::string display;
  };
  // File IDs print as eight uppercase hex digits, versions in decimal, and a ReadError puts each
  // context line after a newline.
  const Case cases[] = {
      {IoError::from_errno(2), 0, "IO error: No such file or directory (os error 2)"},
      {IoError::unexpected_eof(), 0, "IO error: failed to fill whole buffer"},
      {ReadError{"failed to fill whole buffer", {"While parsing field 'bit_flags' in DatFileEntry"}, 0}, 1,
       "Binary read error: failed to fill whole buffer\nWhile parsing field 'bit_flags' in DatFileEntry"},
      {DatError::NotFound{0xAB}, 2, "File ID 000000AB not found in provider"},
      {DatError::NotFound{0xFFFFFFFF}, 2, "File ID FFFFFFFF not found in provider"},
      {DatError::DuplicateNamespacedId{"eor/cell", 0x1F}, 3, "Duplicate namespaced file eor/cell:0000001F detected"},
      {DatError::InvalidMagic{"RPK"}, 4, "Invalid magic for format: RPK"},
      {DatError::UnsupportedVersion{3}, 5, "Unsupported version: 3"},
      {DatError::UnsupportedVersion{4000000000u}, 5, "Unsupported version: 4000000000"},
      {DatError::InvalidNamespace{"namespace label cannot be empty"}, 6,
       "Invalid namespace: namespace label cannot be empty"},
      {DatError::Corruption{"bad index"}, 7, "Corruption detected: bad index"},
      {DatError::DecompressionFailed{0x0E000002}, 8, "Failed to recover compressed file 0E000002"},
      {DatError::PathError{"/data/client portal.dat", IoError::from_errno(13)}, 9,
       "Failed to open file at /data/client portal.dat: Permission denied (os error 13)"},
      {DatError::Other{"BundleSource: missing eor/cell:0x0000001F"}, 10,
       "Other error: BundleSource: missing eor/cell:0x0000001F"},
  };
  for (const Case& c : cases) {
    // The index pins the order of the alternatives, apart from the display text.
    EXPECT_EQ(c.error.variant().index(), c.index) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
  }
}

}  // namespace
}  // namespace tarnwick::dat
