/*
 * Checks that RecordWriter lays fields out little-endian in call order and that RecordReader reads
 * them back. Also checks appending to given bytes and patching in place.
 */
#include "tarnwick/common/record_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tarnwick/common/record_reader.hpp"

namespace tarnwick::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RecordWriter, AppendsLittleEndianFieldsInOrder) {
  RecordWriter w;
  // Chained calls append in order; the expected table lists the bytes of each field.
  w.u8(0xAB).u16(0x1234).u32(0xDEADBEEF).u64(0x0102030405060708).i32(-2).f32(1.0f).bytes(Bytes{9, 8}).zeros(2);
  const Bytes expected = {
      0xAB,                                            // u8
      0x34, 0x12,                                      // u16
      0xEF, 0xBE, 0xAD, 0xDE,                          // u32
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // u64
      0xFE, 0xFF, 0xFF, 0xFF,                          // i32 -2
      0x00, 0x00, 0x80, 0x3F,                          // f32 1.0
      9, 8, 0, 0,                                      // bytes, zeros
  };
  EXPECT_EQ(w.data(), expected);

  RecordReader r(w.data());
  EXPECT_EQ(*r.u8(), 0xAB);
  EXPECT_EQ(*r.u16(), 0x1234);
  EXPECT_EQ(*r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(*r.u64(), 0x0102030405060708u);
  EXPECT_EQ(*r.i32(), -2);
  EXPECT_EQ(*r.f32(), 1.0f);

  // Starting from {1}, u16 0x0302 adds 02 03 and u8 adds 04.
  Bytes taken = RecordWriter(Bytes{1}).u16(0x0302).u8(4).take();  // goes on after given bytes
  EXPECT_EQ(taken, (Bytes{1, 2, 3, 4}));
  // The patch writes 05 06 07 08 over the four bytes at offset 0; the at() check on offset 3 makes
  // a record shorter than four bytes throw.
  RecordWriter::patch_u32(taken, 0, 0x08070605);
  EXPECT_EQ(taken, (Bytes{5, 6, 7, 8}));
}

}  // namespace
}  // namespace tarnwick::common
