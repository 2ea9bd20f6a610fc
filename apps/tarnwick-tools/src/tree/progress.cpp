/*
 * Progress counts the items of one step at a time and redraws "step done/total" over a single
 * standard-error line. It redraws at most every 200 ms, and again when the count reaches the
 * total. finish, also run by the destructor, clears the line once something has been drawn.
 */
#include "tree/progress.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace kestrand::tree_cmd {

Progress::Progress(bool enabled) : enabled_(enabled) {}
Progress::~Progress() { finish(); }

bool Progress::stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void Progress::start(std::string step, std::size_t total) {
  step_ = std::move(step);
  total_ = total;
  done_ = 0;
  // Reset to the clock's epoch so the tick(0) below passes the 200 ms test and the new step is
  // drawn at once.
  last_ = {};
  tick(0);
}

void Progress::tick(std::size_t done) {
  done_ += done;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // For example, with a total of 600000, ticks within 200 ms of the last draw are skipped unless
  // done_ has just reached 600000.
  if (now - last_ < std::chrono::milliseconds(200) && done_ != total_) return;
  last_ = now;
  draw();
}

void Progress::draw() {
  const std::string line = fmt::format("\r\x1b[K{} {}/{}", step_, done_, total_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::finish() {
  if (!enabled_ || !drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace kestrand::tree_cmd
