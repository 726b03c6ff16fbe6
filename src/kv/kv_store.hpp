// The key-value store: text keys to byte values, with expiry, counters,
// compare-and-swap and paged prefix scans.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/sink.hpp"

namespace kelto {

// Values are byte strings held in std::string (NUL bytes included).
using Bytes = std::string;

enum class KvSetMode : std::uint8_t { Upsert = 0, IfNotExists = 1, IfExists = 2 };

struct ScanPage {
    std::vector<std::string> keys;      // without the namespace prefix, ascending byte order
    std::optional<std::string> cursor;  // stored key of the last entry of a full page
    bool operator==(const ScanPage&) const = default;
};

// Every operation validates before touching storage and is atomic on its own.
// Implementations are safe to call concurrently from any runtime thread.
class KvStore : public Backend {
public:
    Primitive primitive() const noexcept override { return Primitive::Kv; }

    virtual asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) = 0;
    // get() for a caller that does not await it: `sink` receives the outcome
    // once. Returns the work to start on the runtime for that, or nothing
    // when work already under way (or no work at all) answers it. Callable
    // from any thread; it never blocks. By default, get() itself.
    virtual std::optional<asio::awaitable<void>> get_then(std::string key, SinkPtr<std::optional<Bytes>> sink) {
        return deliver_after(get(std::move(key)), std::move(sink));
    }
    virtual asio::awaitable<Result<std::vector<std::optional<Bytes>>>> mget(std::vector<std::string> keys) = 0;
    virtual asio::awaitable<Result<bool>> set(std::string key, Bytes value, std::optional<Duration> ttl,
                                              KvSetMode mode) = 0;
    virtual asio::awaitable<Result<bool>> del(std::string key) = 0;
    virtual asio::awaitable<Result<bool>> exists(std::string key) = 0;
    virtual asio::awaitable<Result<std::int64_t>> incr(std::string key, std::int64_t by) = 0;
    virtual asio::awaitable<Result<bool>> expire(std::string key, Duration ttl) = 0;
    virtual asio::awaitable<Result<bool>> cas(std::string key, std::optional<Bytes> old_value, Bytes new_value) = 0;
    virtual asio::awaitable<Result<ScanPage>> scan(std::string prefix, std::optional<std::string> cursor,
                                                   std::uint32_t limit) = 0;
};

template <>
inline constexpr Primitive primitive_of<KvStore> = Primitive::Kv;

}  // namespace kelto
