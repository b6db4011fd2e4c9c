// std::visit with one lambda per alternative.
#pragma once

namespace tovak {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Older compilers (clang before 17) do not deduce aggregate bases on their own.
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace tovak
