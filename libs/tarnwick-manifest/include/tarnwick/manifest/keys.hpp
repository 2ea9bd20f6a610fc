#pragma once

// Names for content and resources: the SHA-256 content key of a byte sequence, the text
// key of a resource ("eor/portal:0x0600127D") and the file-name form of a namespace label.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;
struct evp_md_st;

namespace tarnwick::manifest {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One SHA-256 context reused for every digest, so hashing a million small resources pays
// for context setup and algorithm lookup once. Not thread-safe; one per thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256Digest digest(std::span<const std::uint8_t> bytes);

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  evp_md_st* md_ = nullptr;
};

// Lower-case hexadecimal, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The 32-character text of a 16-byte digest prefix.
std::string hex_encode_16(std::span<const std::uint8_t, 16> bytes);

// The 64-character lower-case content key of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// "{label}:0x{id:08X}".
std::string format_shard_key(std::string_view ns, std::uint32_t file_id);

// The label with every '/' replaced by '-'; nothing else changes.
std::string namespace_slug(std::string_view ns);

}  // namespace tarnwick::manifest
