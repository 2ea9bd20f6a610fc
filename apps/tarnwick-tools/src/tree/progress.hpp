#pragma once

// A progress line on standard error for the long steps ("verify: shards 120000/600000"),
// redrawn in place at most a few times a second and only when standard error is a
// terminal, so logs and pipes never see it.

#include <chrono>
#include <cstddef>
#include <string>

namespace kestrand::tree_cmd {

class Progress {
 public:
  explicit Progress(bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a step of `total` items.
  void start(std::string step, std::size_t total);
  void tick(std::size_t done = 1);
  // Clears the line.
  void finish();

  // True when standard error is a terminal.
  static bool stderr_is_terminal();

 private:
  void draw();
  bool enabled_;
  bool drawn_ = false;
  std::string step_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace kestrand::tree_cmd
