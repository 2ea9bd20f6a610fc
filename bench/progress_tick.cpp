// What progress on a terminal costs a bake: the price of one ProgressStep::tick, the call
// every bake step makes per resource, with the reporter off (pipes, logs, CI) and on
// (drawing into /dev/null at its usual ten lines a second).
//
//   progress_tick [TICKS]      default 200,000,000
//
// A full bake handles about a million resources in a few seconds per step, so a tick
// costing a few nanoseconds is lost in the noise of the bake itself.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "progress.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ns_per_tick(std::uint64_t ticks, const char* name) {
  const auto start = Clock::now();
  {
    kestrand::ProgressStep step(name, ticks);
    for (std::uint64_t i = 0; i < ticks; ++i) {
      step.tick();
      asm volatile("" ::: "memory");  // keep the loop a loop
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(ticks);
}

double ns_per_empty(std::uint64_t ticks) {
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < ticks; ++i) asm volatile("" ::: "memory");
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(ticks);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t ticks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000'000;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return 1;
  // Interleaved, so that a burst of load elsewhere on the machine does not fall on one side.
  for (int round = 1; round <= 3; ++round) {
    const double empty = ns_per_empty(ticks);
    kestrand::enable_progress(kestrand::ProgressMode::Never, null_fd);
    const double off = ns_per_tick(ticks, "off");
    kestrand::enable_progress(kestrand::ProgressMode::Always, null_fd);
    const double on = ns_per_tick(ticks, "on");
    fmt::print("round {}: empty loop {:.2f} ns, tick off {:.2f} ns, tick on {:.2f} ns ({} ticks)\n", round,
               empty, off, on, ticks);
  }
  return 0;
}
