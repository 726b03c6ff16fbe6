// Where a call's operation runs: on the runtime (`op`); inline on the
// caller's loop thread when `here` (spawn_inline), for a store that
// completes its operations without suspending; or, when `handed` is set,
// handed to a store that answers through a sink (spawn_handed). The method
// tables choose with `on` (method_table.hpp).
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "common/error.hpp"
#include "lib/python/handed_road.hpp"

namespace kelto::py {

template <class T>
struct CallRoad {
    static CallRoad runtime(asio::awaitable<Result<T>> op) { return CallRoad{std::move(op), false, {}}; }
    static CallRoad inline_call(asio::awaitable<Result<T>> op) { return CallRoad{std::move(op), true, {}}; }
    static CallRoad handed_to(HandOff<T> hand_off) { return CallRoad{std::nullopt, false, std::move(hand_off)}; }

    std::optional<asio::awaitable<Result<T>>> op;
    bool here = false;
    HandOff<T> handed;
};

}  // namespace kelto::py
