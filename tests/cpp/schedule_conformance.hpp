// The behaviour every Scheduler must show, run against each implementation.
// An implementation joins with one line in its own test file:
//   INSTANTIATE_TEST_SUITE_P(Postgres, ScheduleConformance, ::testing::ValuesIn(harnesses()), ...);
//
// Time: each scheduler reads a TestClock as its process clock. The suite only
// moves that clock back from the real time (to create schedules that are due
// by now), so a store that decides "due" by its database's clock agrees with
// one that reads the process clock for everything.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "schedule/scheduler.hpp"
#include "support/block_on.hpp"
#include "support/failed_with.hpp"
#include "support/pg_support.hpp"
#include "support/random_names.hpp"
#include "support/recording_queue.hpp"

namespace kelto::test {

// A process clock for schedulers: the real UTC time moved by an offset, or a
// fixed instant. Thread-safe.
class TestClock {
public:
    ScheduleTime now() const {
        if (frozen_.load()) return ScheduleTime{frozen_secs_.load(), frozen_nanos_.load()};
        const auto real = system_schedule_time();
        const __int128 total = static_cast<__int128>(real.secs) * 1'000'000'000 + real.nanos + offset_ns_.load();
        std::int64_t secs = static_cast<std::int64_t>(total / 1'000'000'000);
        std::int64_t nanos = static_cast<std::int64_t>(total % 1'000'000'000);
        if (nanos < 0) nanos += 1'000'000'000, --secs;
        return ScheduleTime{secs, static_cast<std::uint32_t>(nanos)};
    }
    // Follows the real clock, `offset` away from it (negative: behind).
    void follow_real(std::chrono::nanoseconds offset = {}) {
        offset_ns_ = offset.count();
        frozen_ = false;
    }
    void freeze(ScheduleTime t) {
        frozen_secs_ = t.secs;
        frozen_nanos_ = t.nanos;
        frozen_ = true;
    }
    ScheduleClock as_clock() const {
        return [this] { return now(); };
    }

private:
    std::atomic<bool> frozen_{false};
    std::atomic<std::int64_t> offset_ns_{0};
    std::atomic<std::int64_t> frozen_secs_{0};
    std::atomic<std::uint32_t> frozen_nanos_{0};
};

struct ScheduleHarness {
    std::string name;
    // A scheduler on a namespace that feeds `queue` and reads `clock`.
    std::function<std::shared_ptr<Scheduler>(std::string ns, std::shared_ptr<Queue> queue, ScheduleClock clock)> make;
    // The queue a client of this kind has (memory beside memory, PostgreSQL
    // beside PostgreSQL), on a namespace.
    std::function<std::shared_ptr<Queue>(std::string ns)> make_queue;
    // On the test server: skipped when none is set.
    bool on_test_server = false;
};

inline void PrintTo(const ScheduleHarness& h, std::ostream* os) { *os << h.name; }

class ScheduleConformance : public ConformanceSuite<ScheduleHarness> {
public:
    void SetUp() override {
        ConformanceSuite::SetUp();
        if (IsSkipped()) return;
        queue_ = std::make_shared<RecordingQueue>();
        ns_ = "sc" + random_namespace(10);
        sched_ = make(ns_, queue_);
    }

    std::shared_ptr<Scheduler> make(std::string ns, std::shared_ptr<Queue> queue) const {
        return GetParam().make(std::move(ns), std::move(queue), clock_.as_clock());
    }

    // Operations run on the shared multi-threaded runtime, as the client runs them.
    template <class T>
    static T run(asio::awaitable<T> op) {
        return run_shared(std::move(op));
    }

    std::uint64_t tick(Scheduler& s) const {
        auto r = run(s.tick());
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : 0;
    }
    SchedulePage list(Scheduler& s, std::optional<std::string> cursor = std::nullopt,
                      std::uint32_t limit = 100) const {
        auto r = run(s.list(std::move(cursor), limit));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : SchedulePage{};
    }
    std::optional<ScheduleInfo> find(Scheduler& s, const std::string& name) const {
        for (auto& item : list(s, std::nullopt, 10'000).items)
            if (item.name == name) return item;
        return std::nullopt;
    }
    void cron(Scheduler& s, std::string name, std::string expr, std::string queue = "jobs", Bytes payload = "p",
              std::optional<std::uint32_t> max_attempts = std::nullopt) const {
        auto r = run(s.cron(std::move(name), std::move(expr), std::move(queue), std::move(payload), max_attempts));
        EXPECT_TRUE(r.has_value()) << r.error().display();
    }
    JobId at(Scheduler& s, ScheduleTime when, std::string queue = "jobs", Bytes payload = "p",
             std::optional<std::uint32_t> max_attempts = std::nullopt) const {
        auto r = run(s.at(when, std::move(queue), std::move(payload), max_attempts));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : JobId{};
    }

    // Seconds relative to the real time now.
    static ScheduleTime real_now_plus(std::int64_t secs) {
        auto t = system_schedule_time();
        t.secs += secs;
        return t;
    }

protected:
    mutable TestClock clock_;
    std::shared_ptr<RecordingQueue> queue_;
    std::string ns_;
    std::shared_ptr<Scheduler> sched_;
};

}  // namespace kelto::test
