/*
 * Wraps OpenSSL's EVP SHA-256 in a reusable context, encodes bytes as lower-case hex, and builds
 * the text keys used elsewhere: "namespace:0xIIIIIIII" shard keys and namespace slugs with '/'
 * turned into '-'. Sha256 owns a fetched algorithm and a digest context. It reinitialises the
 * context on every digest call, so one object can hash many inputs in turn. Any OpenSSL failure
 * aborts the process. sha256_hex keeps one Sha256 per thread, so repeated calls skip the setup
 * cost.
 */
#include "tarnwick/manifest/keys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tarnwick::manifest {

namespace {

// SHA-256 fails only when OpenSSL cannot allocate or is misconfigured; there is no
// sensible way to go on without content keys.
[[noreturn]] void sha256_failed(const char* what) {
  std::fprintf(stderr, "SHA-256: %s failed\n", what);
  std::abort();
}

}  // namespace

Sha256::Sha256() {
  // An explicitly fetched algorithm spares OpenSSL 3 an implicit fetch on every init.
  md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ctx_ = EVP_MD_CTX_new();
  // Either null ends the process, so a constructed (not moved-from) object holds both a context
  // and an algorithm.
  if (md_ == nullptr || ctx_ == nullptr) sha256_failed("context setup");
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(md_);
}

Sha256::Sha256(Sha256&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), md_(std::exchange(other.md_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Swapping instead of freeing hands this object's old resources to `other`, whose destructor
  // releases them.
  std::swap(ctx_, other.ctx_);
  std::swap(md_, other.md_);
  return *this;
}

Sha256Digest Sha256::digest(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  // EVP_DigestInit_ex2 resets the context, so nothing from an earlier digest carries over; the
  // length check demands that exactly the whole output array was filled.
  if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1 ||
      EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size())
    sha256_failed("digest");
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first, so 0xA5 becomes "a5".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_encode_16(std::span<const std::uint8_t, 16> bytes) { return hex_lower(bytes); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  // One context per thread, since a single EVP context cannot serve concurrent digests.
  thread_local Sha256 sha;
  return hex_lower(sha.digest(bytes));
}

std::string format_shard_key(std::string_view ns, std::uint32_t file_id) {
  // Eight upper-case, zero-padded hex digits: ("n", 0xabc) gives "n:0x00000ABC".
  return fmt::format("{}:0x{:08X}", ns, file_id);
}

std::string namespace_slug(std::string_view ns) {
  std::string out(ns);
  // Only '/' changes: "a/b/c" becomes "a-b-c".
  std::ranges::replace(out, '/', '-');
  return out;
}

}  // namespace tarnwick::manifest
