#pragma once

// Overloaded{lambdas...}: one visitor for std::visit built from a lambda per alternative.

namespace tarnwick::common {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for clang 16 (the fuzz build), which does not deduce aggregate arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tarnwick::common
