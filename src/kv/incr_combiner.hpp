// Increments of one key combined under load (the combiner of
// runtime/combiner.hpp). An increment of a key with no statement on the
// server runs at once, alone; the increments of that key that arrive while
// it is out wait, and its end sends them together as one statement adding
// their sum (a hot counter otherwise queues every caller on its row lock).
// Each caller still gets its own value, as if the calls ran one after
// another in the order they arrived. A key never has two statements out;
// different keys run side by side.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace kelto {
namespace pg {
class Pool;
}
template <class Plan>
class Combiner;

struct IncrPlan;  // how increments are taken together and run

// Thread-safe; copies share the waiting increments.
class IncrCombiner {
public:
    explicit IncrCombiner(std::shared_ptr<pg::Pool> pool);

    // Adds `by` to the integer stored (as text) under `stored_key` in
    // kelto_kv, a missing or expired key counting as 0 and keeping no
    // expiry: the value after this call's own addition. Fails with Invalid
    // "value is not an integer", Limit "counter overflow (exceeds i64)", a
    // mapped database error, or, cancelled while waiting, Error::cancelled()
    // (the increment then applies only if its statement had gone out). The
    // key must hold no NUL (check_sendable_text).
    asio::awaitable<Result<std::int64_t>> incr(std::string stored_key, std::int64_t by) const;

private:
    std::shared_ptr<Combiner<IncrPlan>> incrs_;
};

}  // namespace kelto
