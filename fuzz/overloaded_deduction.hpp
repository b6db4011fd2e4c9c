// Clang before 17 cannot deduce the arguments of an aggregate template, so
// `Overloaded{lambdas...}` in the logs code needs an explicit deduction guide
// there. Force-included into the logs library for such compilers only; the
// product itself builds with g++, which needs none.
#pragma once

#include "logs/query.hpp"

namespace tovak::logs {

template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace tovak::logs
