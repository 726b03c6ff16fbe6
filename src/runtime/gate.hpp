// A gate of work in flight, for an owner with an explicit close: each piece
// of work holds a pass while it runs; close() stops handing out passes and
// waits until every pass is back. Releasing a pass never blocks and only
// wakes the closer, so work may end on any thread (a caller's loop thread
// holding the interpreter lock included) without that thread ever doing the
// closing itself.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace kelto {

class Gate {
    struct State;

public:
    // One piece of work let in. Move-only. Releasing it (destruction or
    // reset) never blocks and never throws; thread-safe. A pass keeps the
    // gate's state alive, so it may outlive the Gate object. Empty when the
    // gate refused it.
    class Pass {
    public:
        Pass() noexcept = default;
        Pass(Pass&& other) noexcept = default;
        Pass& operator=(Pass&& other) noexcept;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() { reset(); }

        explicit operator bool() const noexcept { return state_ != nullptr; }
        void reset() noexcept;

    private:
        friend class Gate;
        explicit Pass(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // A pass, or an empty one once the gate is shut. Never blocks; thread-safe.
    Pass enter() noexcept;
    // Refuses every later enter(). Never blocks; idempotent; thread-safe.
    void shut() noexcept;
    // shut(), then waits until every pass is released (at once when none is
    // out) or abandon() is called. Any number of closers may wait, from any
    // executor; thread-safe. A cancelled wait ends early.
    asio::awaitable<void> close();
    // Ends every wait of close(), now and later, with passes still out: for
    // a process that exits rather than wait for its work in flight. Never
    // blocks; thread-safe.
    void abandon() noexcept;

    bool is_shut() const noexcept;
    // Passes out now (a passing value: others may enter or leave meanwhile).
    std::size_t held() const noexcept;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kelto
