#pragma once

// Times the steps of a bake: with KESTRAND_LOG=debug each finished step logs how long it
// took, "bake step {name}: {seconds} s", which is where a slow bake starts to be read.

#include <chrono>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kestrand {

class StepClock {
 public:
  // Logs the time since the previous step ended (or since the clock was made).
  void done(std::string_view step) {
    const auto now = std::chrono::steady_clock::now();
    spdlog::debug("bake step {}: {:.3f} s", step, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace kestrand
