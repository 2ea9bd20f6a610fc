/*
 * Compresses a byte buffer into a 4-byte length header followed by a token stream. Each group of
 * up to eight tokens is preceded by a flag byte whose bits, from the high bit down, mark a literal
 * byte (clear) or a two-byte back-reference (set). Matches of 3 to 17 bytes, up to 4095 bytes
 * back, are found through hash chains over 3-byte prefixes. At each position the longest match
 * within 32 chain steps is taken.
 */
#include "tarnwick/worldgen/lrs_compress.hpp"

#include <algorithm>
#include <cstring>

namespace tarnwick::worldgen {

namespace {

constexpr std::size_t kWindow = 4096;  // distances 1..4095
constexpr std::size_t kMaxDistance = kWindow - 1;
constexpr std::size_t kMinMatch = 3;  // a 2-byte match saves nothing over two literals
constexpr std::size_t kMaxMatch = 17;
constexpr int kHashBits = 15;
constexpr int kMaxChain = 32;

std::uint32_t hash3(const std::uint8_t* p) {
  const std::uint32_t v = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
  return (v * 2654435761u) >> (32 - kHashBits);
}

class TokenWriter {
 public:
  explicit TokenWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void literal(std::uint8_t b) {
    next_bit(false);
    out_.push_back(b);
  }
  void reference(std::size_t distance, std::size_t length) {
    next_bit(true);
    out_.push_back(static_cast<std::uint8_t>(distance & 0xFF));
    // Packs a 12-bit distance and the length minus 2 into two bytes. For example, distance 0x123
    // and length 5 give 0x23 and then 0x13.
    out_.push_back(static_cast<std::uint8_t>(((distance >> 8) << 4) | (length - 2)));
  }

 private:
  void next_bit(bool set) {
    if (mask_ == 0) {
      flag_at_ = out_.size();
      out_.push_back(0);
      mask_ = 0x80;
    }
    if (set) out_[flag_at_] |= mask_;
    mask_ >>= 1;
  }

  std::vector<std::uint8_t>& out_;
  std::size_t flag_at_ = 0;
  std::uint8_t mask_ = 0;
};

}  // namespace

std::vector<std::uint8_t> lrs_compress(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  std::vector<std::uint8_t> out;
  // The worst case is all literals: n bytes plus one flag byte per eight tokens.
  out.reserve(4 + n + n / 8 + 1);
  const auto u = static_cast<std::uint32_t>(n);
  // n goes in host byte order through memcpy; an empty input gives just these four bytes.
  out.resize(4);
  std::memcpy(out.data(), &u, 4);
  TokenWriter tokens(out);

  // Positions are stored plus one so that 0 means "none".
  std::vector<std::uint32_t> head(std::size_t{1} << kHashBits, 0);
  std::vector<std::uint32_t> prev(kWindow, 0);
  const std::uint8_t* p = data.data();
  auto insert = [&](std::size_t pos) {
    const std::uint32_t h = hash3(p + pos);
    prev[pos % kWindow] = head[h];
    head[h] = static_cast<std::uint32_t>(pos + 1);
  };

  std::size_t i = 0;
  while (i < n) {
    std::size_t best_len = 0, best_dist = 0;
    if (i + kMinMatch <= n) {
      const std::size_t limit = std::min(kMaxMatch, n - i);
      std::uint32_t cand = head[hash3(p + i)];
      for (int depth = 0; cand != 0 && depth < kMaxChain; ++depth) {
        const std::size_t c = cand - 1;
        // Chains run from newest to oldest, so the first candidate that is too far away ends the
        // walk. That also keeps prev reads inside the last kWindow positions, whose ring slots
        // have not been reused yet.
        if (i - c > kMaxDistance) break;
        std::size_t len = 0;
        while (len < limit && p[c + len] == p[i + len]) ++len;
        if (len > best_len) {
          best_len = len;
          best_dist = i - c;
          if (len == limit) break;
        }
        cand = prev[c % kWindow];
      }
      insert(i);
    }
    if (best_len >= kMinMatch) {
      tokens.reference(best_dist, best_len);
      // Positions inside a match still join the chains, except the last two of the input, which
      // lack a full 3-byte key.
      for (std::size_t k = i + 1; k < i + best_len && k + kMinMatch <= n; ++k) insert(k);
      i += best_len;
    } else {
      tokens.literal(p[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace tarnwick::worldgen
