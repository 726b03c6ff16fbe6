// Reads of single keys from one table, combined under load (the combiner of
// runtime/combiner.hpp). While fewer than two statements are on the server,
// each get runs alone as one statement; the gets that arrive meanwhile wait,
// and the next statement to finish takes all of them to the server together
// in one `key = ANY(...)` read. A burst of concurrent gets then costs a few
// statements instead of one round trip per key, and a lone get pays nothing
// for it.
//
// Every get is answered by a statement that starts after the call began and
// ends before it returns, so each caller still sees a value that was live at
// some moment during its call.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/sink.hpp"

namespace kelto {
template <class Plan>
class Combiner;
}

namespace kelto::pg {

class Pool;
struct GetPlan;  // how gets are taken together and read

// Thread-safe; copies share one queue.
class GetBatcher {
public:
    // `single_sql` reads one key ($1) and returns its `value` (bytea) when
    // live; `many_sql` reads a text array of keys ($1) and returns `key` and
    // `value` of the live ones.
    GetBatcher(std::shared_ptr<Pool> pool, const char* single_sql, const char* many_sql);

    // The value of a stored (namespaced) key, or none. Fails as the pool's
    // query does, mapped to the library's errors; a key holding a NUL fails
    // with Invalid before it joins a read, so it never fails anyone else's.
    // Cancelled while waiting, it fails with Error::cancelled().
    asio::awaitable<Result<std::optional<std::string>>> get(std::string stored_key) const;

    // The same get with its outcome handed to `sink` (from whichever thread
    // has it) instead of awaited. Returns the statement to start on the
    // runtime when the get runs alone, or nothing when it waits for the next
    // statement to end. The returned work holds a statement slot from now
    // on: destroyed unstarted, it gives the slot up (and its sink is
    // abandoned). Never blocks; any thread.
    std::optional<asio::awaitable<void>> get_then(std::string stored_key,
                                                  SinkPtr<std::optional<std::string>> sink) const;

private:
    std::shared_ptr<Combiner<GetPlan>> gets_;
};

}  // namespace kelto::pg
