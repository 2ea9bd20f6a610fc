#include "tarnwick/dat/archive/rpk_format.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

using common::ReadResult;
using common::RecordReader;

namespace {

template <std::size_t N>
ReadResult<std::array<std::uint8_t, N>> fixed_bytes(RecordReader& r) {
  auto view = TRY(r.bytes(N));
  std::array<std::uint8_t, N> out;
  std::copy(view.begin(), view.end(), out.begin());
  return out;
}

// Packs fields little-endian into a fixed record buffer.
template <std::size_t N>
class Packer {
 public:
  template <class T>
  requires std::is_arithmetic_v<T> Packer& put(T v) {
    std::memcpy(out_.data() + pos_, &v, sizeof(T));  // the host is little-endian
    pos_ += sizeof(T);
    return *this;
  }
  template <std::size_t M>
  Packer& bytes(const std::array<std::uint8_t, M>& b) {
    std::memcpy(out_.data() + pos_, b.data(), M);
    pos_ += M;
    return *this;
  }
  std::array<std::uint8_t, N> done() const { return out_; }

 private:
  std::array<std::uint8_t, N> out_{};
  std::size_t pos_ = 0;
};

}  // namespace

ReadResult<RpkHeader> RpkHeader::read(RecordReader& r) {
  auto rec = r.record("RpkHeader");
  RpkHeader h;
  h.magic = TRY(rec.field("magic", [&] { return fixed_bytes<4>(r); }));
  h.version = TRY(rec.field("version", [&] { return r.u32(); }));
  h.entry_count = TRY(rec.field("entry_count", [&] { return r.u32(); }));
  h.index_offset = TRY(rec.field("index_offset", [&] { return r.u64(); }));
  h.metadata_size = TRY(rec.field("metadata_size", [&] { return r.u32(); }));
  return h;
}

std::array<std::uint8_t, RpkHeader::kSize> RpkHeader::to_bytes() const {
  return Packer<kSize>{}
      .bytes(magic)
      .put(version)
      .put(entry_count)
      .put(index_offset)
      .put(metadata_size)
      .done();
}

ReadResult<RpkEntry> RpkEntry::read(RecordReader& r) {
  auto rec = r.record("RpkEntry");
  RpkEntry e;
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

std::array<std::uint8_t, RpkEntry::kSize> RpkEntry::to_bytes() const {
  return Packer<kSize>{}
      .bytes(namespace_)
      .put(file_id)
      .put(type_id)
      .put(offset)
      .put(size)
      .put(comp_size)
      .put(flags)
      .put(storage_id)
      .put(reserved)
      .done();
}

DatResult<ResourceNamespace> RpkEntry::namespace_id() const {
  return ResourceNamespace::from_bytes(namespace_);
}

ReadResult<RpkNamespaceIndexEntry> RpkNamespaceIndexEntry::read(RecordReader& r) {
  auto rec = r.record("RpkNamespaceIndexEntry");
  RpkNamespaceIndexEntry n;
  n.namespace_ = TRY(rec.field("namespace", [&] { return fixed_bytes<ResourceNamespace::kSize>(r); }));
  n.start_index = TRY(rec.field("start_index", [&] { return r.u32(); }));
  n.entry_count = TRY(rec.field("entry_count", [&] { return r.u32(); }));
  return n;
}

std::array<std::uint8_t, RpkNamespaceIndexEntry::kSize> RpkNamespaceIndexEntry::to_bytes() const {
  return Packer<kSize>{}.bytes(namespace_).put(start_index).put(entry_count).done();
}

}  // namespace tarnwick::dat
