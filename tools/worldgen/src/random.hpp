#pragma once

// The world's one source of numbers. Every choice the generator makes comes from an Rng
// seeded from the world seed and what is being chosen (the model, one file's bytes, the
// order files are written in), so a seed and a scale always give the same files, whatever
// order they are made in.

#include <array>
#include <cstdint>

#include "tarnwick/worldgen/world.hpp"

namespace tarnwick::worldgen {

// xoshiro256** seeded through splitmix64: fast, and the same numbers on every platform,
// which the standard distributions do not promise.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& s : s_) s = splitmix(seed);
  }

  std::uint64_t next() {
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(next() >> 32); }
  // 0 .. n-1; n > 0.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) * n >> 32); }
  // lo .. hi inclusive.
  std::uint32_t range(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  float real(float lo, float hi) { return lo + static_cast<float>(unit()) * (hi - lo); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(static_cast<std::uint32_t>(v.size()))];
  }
  void fill(std::span<std::uint8_t> out) {
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = next();
      for (int b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    if (i < out.size()) {
      const std::uint64_t v = next();
      for (int b = 0; i < out.size(); ++i, ++b) out[i] = static_cast<std::uint8_t>(v >> (8 * b));
    }
  }

  static std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::array<std::uint64_t, 4> s_{};
};

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  std::uint64_t x = a ^ (b * 0x9E3779B97F4A7C15ull);
  return Rng::splitmix(x);
}

// A generator for one file's bytes: the same key always gives the same numbers, whatever
// order the files are written in.
inline Rng file_rng(std::uint64_t seed, const WorldResource& r) {
  return Rng(mix(
      seed, (std::uint64_t{r.revision} << 40) | (static_cast<std::uint64_t>(r.key.dat) << 32) | r.content));
}

}  // namespace tarnwick::worldgen
