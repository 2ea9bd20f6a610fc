// kestrand: one invocation, one bake. Standard output carries only the start and done
// lines; errors, usage messages and log records go to standard error.
//
// Exit statuses: 0 done (or --help / --version), 1 the bake failed, 2 a usage error.

#include <fmt/format.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bake/bake.hpp"
#include "logging.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "run_main.hpp"
#include "tarnwick/common/io.hpp"

namespace {

using tarnwick::common::IoError;

// Writes the whole text straight to the descriptor: nothing is left in a buffer to fail later.
std::expected<void, IoError> print(int fd, std::string_view text) {
  return tarnwick::common::write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A start or done line that cannot be printed must not pass for a finished run.
int stdout_failed(const IoError& e) {
  (void)print(STDERR_FILENO, fmt::format("Error: cannot write to standard output: {}\n", e.display()));
  return 1;
}

int run(int argc, char** argv) {
  kestrand::init_logging_from_env();

  auto options = kestrand::parse_command_line(argc, argv);
  if (!options) {
    const auto& exit = options.error();
    (void)print(STDOUT_FILENO, exit.out);
    (void)print(STDERR_FILENO, exit.err);
    return exit.status;
  }

  kestrand::enable_progress_from_env();
  if (auto r = print(STDOUT_FILENO, fmt::format("kestrand: starting (manifest v{})...\n", options->manifest_version));
      !r) {
    return stdout_failed(r.error());
  }

  auto result = kestrand::shard_bundle_dispatch(*options);
  if (!result) {
    (void)print(STDERR_FILENO, fmt::format("Error: {}\n", result.error().debug()));
    return 1;
  }

  if (auto r = print(STDOUT_FILENO, kestrand::done_line(options->output, *result)); !r) return stdout_failed(r.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return kestrand::run_main([&] { return run(argc, argv); });
}
