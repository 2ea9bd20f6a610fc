/*
 * Reads and writes the three fixed-size RPK records: the archive header, the index entry and the
 * namespace index entry. Each read names its record and every field to the record reader in
 * on-disk order, so a short buffer is reported against the field that ran out. Each write emits
 * the same fields in the same order. to_bytes renders a record into an array of its kSize through
 * a RecordWriter.
 */
#include "tarnwick/dat/archive/rpk_format.hpp"

#include <algorithm>

#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

using common::ReadResult;
using common::RecordReader;
using common::RecordWriter;

namespace {

// Copies the next N bytes into an array; fails just as the reader does when fewer than N remain.
template <std::size_t N>
ReadResult<std::array<std::uint8_t, N>> fixed_bytes(RecordReader& r) {
  auto view = TRY(r.bytes(N));
  std::array<std::uint8_t, N> out;
  std::copy(view.begin(), view.end(), out.begin());
  return out;
}

// A record's bytes as a fixed array of its size.
template <std::size_t N, class Record>
std::array<std::uint8_t, N> fixed_record(const Record& record) {
  RecordWriter w;
  w.reserve(N);
  record.write(w);
  // If the record writes fewer than N bytes, the rest of the array stays zero; bytes beyond N are
  // dropped.
  std::array<std::uint8_t, N> out{};
  std::copy_n(w.data().begin(), std::min(N, w.size()), out.begin());
  return out;
}

}  // namespace

ReadResult<RpkHeader> RpkHeader::read(RecordReader& r) {
  auto rec = r.record("RpkHeader");
  RpkHeader h;
  // The fields add up to 4 + 4 + 4 + 8 + 4 = 24 bytes.
  h.magic = TRY(rec.field("magic", [&] { return fixed_bytes<4>(r); }));
  h.version = TRY(rec.field("version", [&] { return r.u32(); }));
  h.entry_count = TRY(rec.field("entry_count", [&] { return r.u32(); }));
  h.index_offset = TRY(rec.field("index_offset", [&] { return r.u64(); }));
  h.metadata_size = TRY(rec.field("metadata_size", [&] { return r.u32(); }));
  return h;
}

void RpkHeader::write(RecordWriter& w) const {
  w.bytes(magic).u32(version).u32(entry_count).u64(index_offset).u32(metadata_size);
}

std::array<std::uint8_t, RpkHeader::kSize> RpkHeader::to_bytes() const { return fixed_record<kSize>(*this); }

ReadResult<RpkEntry> RpkEntry::read(RecordReader& r) {
  auto rec = r.record("RpkEntry");
  RpkEntry e;
  // The fields add up to 32 + 4 + 4 + 8 + 4 + 4 + 1 + 1 + 2 = 60 bytes. file_id sits at byte 32,
  // where RpkReader::file_id_at reads it directly.
  e.namespace_ = TRY(rec.field("namespace", [&] { return fixed_bytes<ResourceNamespace::kSize>(r); }));
  e.file_id = TRY(rec.field("file_id", [&] { return r.u32(); }));
  e.type_id = TRY(rec.field("type_id", [&] { return r.u32(); }));
  e.offset = TRY(rec.field("offset", [&] { return r.u64(); }));
  e.size = TRY(rec.field("size", [&] { return r.u32(); }));
  e.comp_size = TRY(rec.field("comp_size", [&] { return r.u32(); }));
  e.flags = TRY(rec.field("flags", [&] { return r.u8(); }));
  e.storage_id = TRY(rec.field("storage_id", [&] { return r.u8(); }));
  e.reserved = TRY(rec.field("reserved", [&] { return r.u16(); }));
  return e;
}

void RpkEntry::write(RecordWriter& w) const {
  w.bytes(namespace_).u32(file_id).u32(type_id).u64(offset).u32(size).u32(comp_size).u8(flags).u8(storage_id).u16(
      reserved);
}

std::array<std::uint8_t, RpkEntry::kSize> RpkEntry::to_bytes() const { return fixed_record<kSize>(*this); }

// Fails when the stored field is not a valid label: zero bytes inside it, an empty label, or bad
// UTF-8.
DatResult<ResourceNamespace> RpkEntry::namespace_id() const {
  return ResourceNamespace::from_bytes(namespace_);
}

ReadResult<RpkNamespaceIndexEntry> RpkNamespaceIndexEntry::read(RecordReader& r) {
  auto rec = r.record("RpkNamespaceIndexEntry");
  RpkNamespaceIndexEntry n;
  // The fields add up to 32 + 4 + 4 = 40 bytes.
  n.namespace_ = TRY(rec.field("namespace", [&] { return fixed_bytes<ResourceNamespace::kSize>(r); }));
  n.start_index = TRY(rec.field("start_index", [&] { return r.u32(); }));
  n.entry_count = TRY(rec.field("entry_count", [&] { return r.u32(); }));
  return n;
}

void RpkNamespaceIndexEntry::write(RecordWriter& w) const {
  w.bytes(namespace_).u32(start_index).u32(entry_count);
}

std::array<std::uint8_t, RpkNamespaceIndexEntry::kSize> RpkNamespaceIndexEntry::to_bytes() const {
  return fixed_record<kSize>(*this);
}

}  // namespace tarnwick::dat
