#pragma once

// Progress on a terminal: while a bake runs, one self-updating line on standard error for
// the step at hand ("shards: 120,000/600,000 (20%), 41,000/s, 0:12 left"), erased when the
// step ends, so the done line lands on a clean line and nothing of it stays in a scrollback.
//
// The reporter is process-wide and off unless the driver turns it on (KESTRAND_PROGRESS:
// auto = only when standard error is a terminal, always, never), so library callers and
// tests see nothing. A step is an object on the stack of the function doing the work:
//
//   ProgressStep step("shards", bundle.size());
//   for (...) { ...; step.tick(bytes); }
//
// Code below the step's function, which has no handle on it, ticks it with progress_tick().
//
// tick() is an increment and a compare; the clock is read every 64 ticks and the line drawn
// at most ten times a second, plus once when a step starts so that short steps show too.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrand {

enum class ProgressMode { Auto, Always, Never };

// "auto", "always" or "never" in any case; anything else is Auto.
ProgressMode parse_progress_mode(std::string_view text);
// Turns the reporter on or off for this process. Auto is on when `fd` is a terminal and
// TERM is not "dumb" (a terminal that cannot erase a line).
void enable_progress(ProgressMode mode, int fd = 2);
void enable_progress_from_env();
bool progress_enabled();

// The text of one line: "name: done/total (p%)" or "name: n files, 1.2 MB read" when the
// total is not known, then the rate and the time left once half a second has passed.
std::string progress_line(std::string_view name, std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                          double elapsed_seconds);

class ProgressStep {
 public:
  // `total` 0: the amount of work is not known ahead; the line shows counts only.
  explicit ProgressStep(std::string_view name, std::uint64_t total = 0);
  ~ProgressStep();
  ProgressStep(const ProgressStep&) = delete;
  ProgressStep& operator=(const ProgressStep&) = delete;

  // One more item done, of `bytes` bytes.
  void tick(std::uint64_t bytes = 0) {
    if (!active_) return;
    ++done_;
    bytes_ += bytes;
    if (done_ >= next_check_) check_clock();
  }
  // Ticks the innermost step alive, if any.
  static void tick_current(std::uint64_t bytes = 0) {
    if (current_ != nullptr) current_->tick(bytes);
  }

 private:
  static ProgressStep* current_;

  void check_clock();
  void draw(std::chrono::steady_clock::time_point now);

  bool active_;
  std::string_view name_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t next_check_ = 64;
  std::chrono::steady_clock::time_point started_;
  ProgressStep* outer_ = nullptr;
};

inline void progress_tick(std::uint64_t bytes = 0) {
  ProgressStep::tick_current(bytes);
}

}  // namespace kestrand
