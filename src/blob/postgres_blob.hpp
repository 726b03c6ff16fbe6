// The durable blob store on the table kelto_blobs: every object, body
// included, is one row; each operation is one statement on the blob pool.
#pragma once

#include <memory>
#include <string>

#include "blob/observed_blob_store.hpp"

namespace kelto::pg {
class Pool;
}

namespace kelto {

// Thread-safe: holds nothing mutable, only its header and the pool handle.
// Its spans' target is "keltolib::blob::postgres".
class PostgresBlob final : public ObservedBlobStore {
public:
    // Does no I/O and cannot fail.
    PostgresBlob(std::string ns, std::optional<std::string> signing_secret, std::string base_url,
                 std::shared_ptr<pg::Pool> pool);

    std::string_view provider() const noexcept override { return "postgres"; }
    bool durable() const noexcept override { return true; }
    std::string_view caveats() const noexcept override { return "none"; }

private:
    // Each fails with the blob rules' key and limit errors before any
    // statement runs, else only with a mapped database error.
    asio::awaitable<Status> put_impl(obs::Span span, std::string key, Bytes data, PutOptions options) override;
    asio::awaitable<Result<BlobBody>> get_impl(obs::Span span, std::string key) override;
    asio::awaitable<Result<std::optional<BlobInfo>>> head_impl(obs::Span span, std::string key) override;
    asio::awaitable<Result<bool>> del_impl(obs::Span span, std::string key) override;
    asio::awaitable<Result<BlobListPage>> list_impl(obs::Span span, std::string prefix,
                                                    std::optional<std::string> cursor,
                                                    std::uint32_t limit) override;

    std::shared_ptr<pg::Pool> pool_;
};

}  // namespace kelto
