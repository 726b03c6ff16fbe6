// The behaviour every Queue must show, run against each implementation.
// An implementation joins with one line in its own test file:
//   INSTANTIATE_TEST_SUITE_P(Postgres, QueueConformance, ::testing::ValuesIn(postgres_harnesses()),
//                            [](const auto& info) { return info.param.name; });
// Every queue runs on the shared runtime with real clocks: leases, delays and
// windows are short (a few hundred milliseconds) so the suite can wait for them.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "queue/queue.hpp"
#include "support/block_on.hpp"
#include "support/failed_with.hpp"
#include "support/pg_support.hpp"
#include "support/random_names.hpp"
#include "support/window.hpp"

namespace kelto::test {

struct QueueSettings {
    Duration dedup_window = Duration::seconds(300);
    Duration retention = Duration::seconds(604'800);
};

struct QueueHarness {
    std::string name;
    // A queue on the given namespace. The suite picks random namespaces, so
    // queues sharing a database do not see each other's jobs.
    std::function<std::shared_ptr<Queue>(std::string ns, QueueSettings settings)> make;
    // On the test server: skipped when none is set.
    bool on_test_server = false;
};

inline void PrintTo(const QueueHarness& h, std::ostream* os) { *os << h.name; }

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline EpochTime wall_now() { return Duration::from_chrono(std::chrono::system_clock::now().time_since_epoch()); }

// Runs `op` on the shared runtime with a cancellation slot; `cancel_after`
// later it emits a terminal cancellation. Returns how long the call took after
// the cancellation and whether it completed by then (within `grace`).
struct CancelOutcome {
    bool completed = false;
    std::chrono::milliseconds after_cancel{0};
};
template <class T>
CancelOutcome cancel_midway(asio::awaitable<T> op, std::chrono::milliseconds cancel_after,
                            std::chrono::milliseconds grace) {
    auto& rt = Runtime::shared();
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto strand = asio::make_strand(rt.executor());
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::co_spawn(strand, boxed(std::move(op)),
                   asio::bind_cancellation_slot(signal->slot(), [done](std::exception_ptr, std::optional<T>) {
                       done->set_value();
                   }));
    std::this_thread::sleep_for(cancel_after);
    auto at = std::chrono::steady_clock::now();
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    CancelOutcome out;
    out.completed = finished.wait_for(grace) == std::future_status::ready;
    out.after_cancel = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
    if (!out.completed) finished.wait();  // never leave the frame running past the test
    return out;
}

class QueueConformance : public ConformanceSuite<QueueHarness> {
public:  // public so table entries (lambdas) can call the helpers
    std::shared_ptr<Queue> make(QueueSettings settings = {}) const {
        return GetParam().make("qc" + random_namespace(10), settings);
    }
    std::shared_ptr<Queue> make_in(std::string ns, QueueSettings settings = {}) const {
        return GetParam().make(std::move(ns), settings);
    }

    template <class T>
    static Result<T> run(asio::awaitable<Result<T>> op) {
        return run_shared(std::move(op));
    }

    // Shorthands for the common calls; each fails the test on an error.
    static JobId enqueue(Queue& q, std::string queue, Bytes payload, EnqueueOptions options = {}) {
        auto r = run(q.enqueue(std::move(queue), std::move(payload), std::move(options)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : JobId{};
    }
    static std::optional<Lease> dequeue(Queue& q, std::string queue, Duration visibility = Duration::seconds(30),
                                        Duration wait = Duration::zero()) {
        auto r = run(q.dequeue(std::move(queue), DequeueTiming{visibility, wait}));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? std::move(*r) : std::nullopt;
    }
    static QueueDepth depth(Queue& q, std::string queue) {
        auto r = run(q.depth(std::move(queue)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : QueueDepth{};
    }
    static void ack(Queue& q, const Lease& lease) {
        auto r = run(q.ack(lease));
        EXPECT_TRUE(r.has_value()) << r.error().display();
    }
    static void nack(Queue& q, const Lease& lease, std::optional<Duration> retry_in = std::nullopt) {
        auto r = run(q.nack(lease, retry_in));
        EXPECT_TRUE(r.has_value()) << r.error().display();
    }
    static void maintain(Queue& q) {
        auto r = run(q.maintain());
        EXPECT_TRUE(r.has_value()) << r.error().display();
    }
};

inline QueueDepth depth_of(std::uint64_t visible, std::uint64_t in_flight, std::uint64_t delayed) {
    return QueueDepth{visible, in_flight, delayed};
}

inline std::ostream& operator<<(std::ostream& os, const QueueDepth& d) {
    return os << "{visible " << d.visible << ", in_flight " << d.in_flight << ", delayed " << d.delayed << "}";
}

}  // namespace kelto::test
