// Propagation of Result errors inside the chain state's sources.
#pragma once

#include "base/result.hpp"

#define CHAIN_TRY_CAT2(a, b) a##b
#define CHAIN_TRY_CAT(a, b) CHAIN_TRY_CAT2(a, b)

// Binds the value of a Result expression to `var`, or returns its error.
#define CHAIN_TRY(var, expr)                                                                  \
    auto&& CHAIN_TRY_CAT(chain_try_, __LINE__) = (expr);                                      \
    if (!CHAIN_TRY_CAT(chain_try_, __LINE__))                                                 \
        return ::tarvenix::fail(std::move(CHAIN_TRY_CAT(chain_try_, __LINE__).error()));      \
    auto var = std::move(*CHAIN_TRY_CAT(chain_try_, __LINE__))
