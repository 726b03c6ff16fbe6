// The durable key-value store on the table kelto_kv: one statement per
// operation, liveness decided by the server's clock. Increments of one key
// that arrive while another is on the server are combined into one statement
// adding their sum (kv/incr_combiner.hpp); concurrent gets are combined too,
// into one read of all their keys (pg/get_batcher.hpp).
#pragma once

#include <memory>
#include <string>

#include "kv/kv_store.hpp"

namespace kelto::pg {
class GetBatcher;
class Pool;
}  // namespace kelto::pg

namespace kelto {

namespace obs {
class Span;
}

class IncrCombiner;

// Thread-safe: holds the namespace, the pool handle and the combiners of
// increments and gets.
class PostgresKv final : public KvStore {
public:
    PostgresKv(std::string ns, std::shared_ptr<pg::Pool> pool);

    std::string_view provider() const noexcept override { return "postgres"; }
    bool durable() const noexcept override { return true; }
    std::string_view caveats() const noexcept override { return "none"; }
    // Deletes expired rows; fails only with a mapped database error.
    asio::awaitable<Status> maintain() override;

    asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
    std::optional<asio::awaitable<void>> get_then(std::string key, SinkPtr<std::optional<Bytes>> sink) override;
    asio::awaitable<Result<std::vector<std::optional<Bytes>>>> mget(std::vector<std::string> keys) override;
    asio::awaitable<Result<bool>> set(std::string key, Bytes value, std::optional<Duration> ttl,
                                      KvSetMode mode) override;
    asio::awaitable<Result<bool>> del(std::string key) override;
    asio::awaitable<Result<bool>> exists(std::string key) override;
    asio::awaitable<Result<std::int64_t>> incr(std::string key, std::int64_t by) override;
    asio::awaitable<Result<bool>> expire(std::string key, Duration ttl) override;
    asio::awaitable<Result<bool>> cas(std::string key, std::optional<Bytes> old_value, Bytes new_value) override;
    asio::awaitable<Result<ScanPage>> scan(std::string prefix, std::optional<std::string> cursor,
                                           std::uint32_t limit) override;

private:
    asio::awaitable<Result<std::optional<Bytes>>> get_impl(std::string key);
    asio::awaitable<Result<std::vector<std::optional<Bytes>>>> mget_impl(std::vector<std::string> keys);
    asio::awaitable<Result<bool>> set_impl(std::string key, Bytes value, std::optional<Duration> ttl, KvSetMode mode);
    asio::awaitable<Result<bool>> del_impl(std::string key);
    asio::awaitable<Result<bool>> exists_impl(std::string key);
    asio::awaitable<Result<std::int64_t>> incr_impl(std::string key, std::int64_t by);
    asio::awaitable<Result<bool>> expire_impl(std::string key, Duration ttl);
    asio::awaitable<Result<bool>> cas_impl(std::string key, std::optional<Bytes> old_value, Bytes new_value);
    asio::awaitable<Result<ScanPage>> scan_impl(std::string prefix, std::optional<std::string> cursor,
                                                std::uint32_t limit);

    std::string ns_;
    std::shared_ptr<pg::Pool> pool_;
    std::shared_ptr<const IncrCombiner> incrs_;    // combines increments of one key
    std::shared_ptr<const pg::GetBatcher> gets_;  // combines concurrent gets
};

}  // namespace kelto
