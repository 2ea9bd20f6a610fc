#pragma once

// The outermost frame of both programs. The bake's byte arena reserves address space and
// the system may refuse it (a low `ulimit -v`, a crowded 32-bit address space), and any
// container may fail to grow: such a std::bad_alloc ends the run like every other failure,
// with an "Error:" line and status 1, instead of escaping main and aborting.

#include <unistd.h>

#include <new>
#include <string_view>

namespace kestrand {

template <class Body>
int run_main(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Written without allocating: there may be nothing left to allocate.
    constexpr std::string_view line = "Error: out of memory\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
}

}  // namespace kestrand
