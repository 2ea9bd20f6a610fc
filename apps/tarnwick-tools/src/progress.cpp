/*
 * Draws one self-updating status line for the innermost live ProgressStep, using a process-wide
 * Reporter that enable_progress sets up before steps are made. Each step records whether the
 * reporter was on when it was built, links itself into a chain through current_ and outer_ so
 * progress_tick reaches the innermost one, and draws once on construction. tick counts items, and
 * every kTicksPerClockRead ticks check_clock reads the clock and redraws if kMinInterval has
 * passed since any step last drew. The destructor unlinks the step and erases the line.
 */
#include "progress.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "tarnwick/common/io.hpp"

namespace kestrand {

namespace {

using Clock = std::chrono::steady_clock;
// Measured from the last draw of any step, because last_draw lives in the shared Reporter.
constexpr auto kMinInterval = std::chrono::milliseconds(100);
constexpr std::uint64_t kTicksPerClockRead = 64;

// Process-wide state read by every step; fd starts as standard error and on stays false until
// enable_progress sets it.
struct Reporter {
  bool on = false;
  int fd = 2;
  bool drawn = false;  // a line is on screen and must be erased
  Clock::time_point last_draw{};
};

Reporter& reporter() {
  static Reporter r;
  return r;
}

// Best effort: a terminal that cannot take the line must not fail the bake.
void put(std::string_view text) {
  (void)tarnwick::common::write_all(reporter().fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Columns of the terminal, so that a line never wraps: a wrapped line cannot be redrawn
// with a carriage return.
std::size_t columns(int fd) {
  winsize ws{};
  // Falls back to 80 when fd is not a terminal or reports zero columns, as under Always with
  // standard error redirected.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// 1234567 -> "1,234,567".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits from it to the end: for
    // "1234567", at i=1 six remain and at i=4 three remain, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

std::string clock_time(double seconds) {
  // Rounds to the nearest second, so 75.2 s prints as 1:15 and 3599.6 s becomes 3600 and prints as
  // 1:00:00.
  const auto s = static_cast<std::uint64_t>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

ProgressMode parse_progress_mode(std::string_view text) {
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "always") return ProgressMode::Always;
  if (s == "never") return ProgressMode::Never;
  return ProgressMode::Auto;
}

void enable_progress(ProgressMode mode, int fd) {
  auto& r = reporter();
  r.fd = fd;
  switch (mode) {
    case ProgressMode::Always:
      r.on = true;
      break;
    case ProgressMode::Never:
      r.on = false;
      break;
    case ProgressMode::Auto: {
      const char* term = std::getenv("TERM");
      // An unset TERM does not block the line; only the exact value "dumb" does.
      r.on = ::isatty(fd) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
      break;
    }
  }
}

void enable_progress_from_env() {
  const char* value = std::getenv("KESTRAND_PROGRESS");
  enable_progress(parse_progress_mode(value != nullptr ? value : ""));
}

bool progress_enabled() {
  return reporter().on;
}

std::string progress_line(std::string_view name, std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                          double elapsed_seconds) {
  std::string line = fmt::format("{}: ", name);
  if (total == 0) return line + fmt::format("{} files, {} read", grouped(done), megabytes(bytes));
  line += fmt::format("{}/{} ({}%)", grouped(done), grouped(total), done * 100 / total);
  // The rate waits for one finished item and half a second, which avoids a zero division. Example:
  // 120,000 of 600,000 after 3 s gives 40,000/s and 480,000 / 40,000 = 12 s, shown as 0:12;
  // min(done, total) keeps the time left at zero if more items are ticked than the total.
  if (done > 0 && elapsed_seconds >= 0.5) {
    const double rate = static_cast<double>(done) / elapsed_seconds;
    line += fmt::format(", {}/s, {} left", grouped(static_cast<std::uint64_t>(rate)),
                        clock_time(static_cast<double>(total - std::min(done, total)) / rate));
  }
  return line;
}

ProgressStep* ProgressStep::current_ = nullptr;

ProgressStep::ProgressStep(std::string_view name, std::uint64_t total)
    : active_(reporter().on), name_(name), total_(total), started_(Clock::now()) {
  // A step built while the reporter is off stays inert for its whole life, even if progress is
  // turned on later, and never joins the current_ chain.
  if (!active_) return;
  outer_ = current_;
  current_ = this;
  draw(started_);
}

ProgressStep::~ProgressStep() {
  if (!active_) return;
  // Makes the enclosing step the one progress_tick reaches again; steps must end in reverse order
  // of creation, as stack objects do.
  current_ = outer_;
  auto& r = reporter();
  if (!r.drawn) return;
  // Carriage return then erase-to-end-of-line leaves the cursor at column 0 of an empty line.
  put("\r\x1b[K");
  r.drawn = false;
}

void ProgressStep::check_clock() {
  // The next clock read is set 64 items ahead whether or not this check draws.
  next_check_ = done_ + kTicksPerClockRead;
  const auto now = Clock::now();
  if (now - reporter().last_draw >= kMinInterval) draw(now);
}

void ProgressStep::draw(Clock::time_point now) {
  auto& r = reporter();
  std::string line =
      progress_line(name_, done_, total_, bytes_, std::chrono::duration<double>(now - started_).count());
  const std::size_t width = columns(r.fd);
  // Keeps at most width - 1 characters so the cursor never reaches the last column and wraps.
  if (line.size() >= width) line.resize(width - 1);
  put("\r" + line + "\x1b[K");
  r.drawn = true;
  r.last_draw = now;
}

}  // namespace kestrand
