// Overloaded: one visitor made of several lambdas, for std::visit over the error variants.
#pragma once

namespace ferrun_core {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace ferrun_core
