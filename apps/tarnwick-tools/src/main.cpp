// kestrand: one invocation, one bake. Standard output carries only the start and done
// lines; errors, usage messages and log records go to standard error.
//
// Exit statuses: 0 done (or --help / --version), 1 the bake failed, 2 a usage error.

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "bake/bake.hpp"
#include "logging.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "run_main.hpp"
#include "tarnwick/common/io_error.hpp"

namespace {

// Writes and flushes; false when the text did not reach the stream.
bool write_all(std::FILE* stream, std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

// A start or done line that cannot be printed must not pass for a finished run.
int stdout_failed() {
  const int code = errno;
  write_all(stderr, fmt::format("Error: cannot write to standard output: {}\n",
                                code != 0 ? tarnwick::common::os_error_text(code) : "unknown error"));
  return 1;
}

int run(int argc, char** argv) {
  kestrand::init_logging_from_env();

  auto options = kestrand::parse_command_line(argc, argv);
  if (!options) {
    const auto& exit = options.error();
    write_all(stdout, exit.out);
    write_all(stderr, exit.err);
    return exit.status;
  }

  kestrand::enable_progress_from_env();
  if (!write_all(stdout, fmt::format("kestrand: starting (manifest v{})...\n", options->manifest_version))) {
    return stdout_failed();
  }

  auto result = kestrand::shard_bundle_dispatch(*options);
  if (!result) {
    write_all(stderr, fmt::format("Error: {}\n", result.error().debug()));
    return 1;
  }

  if (!write_all(stdout, kestrand::done_line(options->output, *result))) return stdout_failed();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return kestrand::run_main([&] { return run(argc, argv); });
}
