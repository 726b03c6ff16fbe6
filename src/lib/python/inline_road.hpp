// The inline road (spawn_inline), for an operation whose store completes it
// without suspending (Backend::completes_inline): it runs on the caller's
// loop thread, when the loop's channel takes the call, instead of on a
// runtime worker, so it costs no thread hop either way. The future still
// completes on a later turn of the loop; a call cancelled before that turn
// never runs. Where the loop has no channel, it takes the runtime road.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "common/caught.hpp"
#include "common/error.hpp"
#include "lib/python/call_future.hpp"
#include "lib/python/completion.hpp"
#include "lib/python/delivery.hpp"
#include "lib/python/exceptions.hpp"
#include "lib/python/runtime_road.hpp"
#include "runtime/inline_run.hpp"

namespace kelto::py {

// A call whose operation runs on the caller's loop thread when the loop's
// channel takes the call.
template <class T, class Convert>
class InlineCompletion final : public ResultCompletion<T, Convert> {
public:
    InlineCompletion(asio::awaitable<Result<T>> op, Convert convert)
        : ResultCompletion<T, Convert>(std::move(convert)), op_(std::move(op)) {}

    bool runs_here() const noexcept override { return op_.has_value(); }
    bool run_here(asio::io_context& runtime) override;

    PyRef build(bool& is_exception) override {
        // Only a loop closed before its channel ran the call builds one unrun
        // (or one whose start failed, faulted already).
        if (op_ && !this->faulted) {
            this->faulted = true;
            this->fault = "the operation never ran: its loop closed first";
        }
        return ResultCompletion<T, Convert>::build(is_exception);
    }

    asio::awaitable<Result<T>> take_op() { return std::move(*op_); }

    InlineHandOver hand_over;

private:
    std::optional<asio::awaitable<Result<T>>> op_;
};

namespace detail {
// A call's operation as run_inline runs it: whoever is last to the hand-over
// delivers. Late (the operation suspended), the node is queued for the loop
// from the thread that finished it, as on the runtime road.
template <class T, class Convert>
asio::awaitable<void> run_inline_op(InlineCompletion<T, Convert>* node, asio::awaitable<Result<T>> op) {
    try {
        node->result.emplace(co_await std::move(op));
    } catch (...) {
        node->faulted = true;
        if (const char* what = caught().what) node->fault = what;
    }
    if (!node->hand_over.finish()) submit(std::unique_ptr<Completion>(node));
}
}  // namespace detail

template <class T, class Convert>
bool InlineCompletion<T, Convert>::run_here(asio::io_context& runtime) {
    if (!op_) return true;
    auto op = std::move(*op_);
    op_.reset();
    return run_inline(runtime, detail::run_inline_op(this, std::move(op)), hand_over);
}

// Starts `op` on the inline road; otherwise as spawn_awaitable.
template <class T, class Convert>
PyObject* spawn_inline(asio::awaitable<Result<T>> op, Convert convert, CallHold hold = nullptr) {
    std::unique_ptr<Completion> node = std::make_unique<InlineCompletion<T, Convert>>(std::move(op), convert);
    node->hold = std::move(hold);
    const int prepared = detail::prepare_here(*node);
    if (prepared < 0) return nullptr;
    if (prepared == 0) {
        auto& here = static_cast<InlineCompletion<T, Convert>&>(*node);
        return spawn_awaitable(here.take_op(), std::move(convert), std::move(node->hold));
    }
    PyObject* future = node->future.new_ref();
    if (!detail::push_here(node)) {
        Py_DECREF(future);
        return raise_binding_fault("could not queue the call on its loop");
    }
    detail::count_started();
    return future;
}

}  // namespace kelto::py
