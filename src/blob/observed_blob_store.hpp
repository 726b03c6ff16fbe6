// What the two durable blob stores (PostgreSQL, filesystem) share above their
// storage: the common header, and the object operations' span fields. Each
// public operation runs the store's body through the store's observer, as
// every durable store's operations run, so argument failures are counted too.
#pragma once

#include "blob/blob_store.hpp"
#include "obs/observe.hpp"

namespace kelto {

class ObservedBlobStore : public BlobStore {
public:
    const BlobCommon& common() const noexcept final { return common_; }

    asio::awaitable<Status> put(std::string key, Bytes data, PutOptions options) final;
    asio::awaitable<Result<BlobBody>> get(std::string key) final;
    asio::awaitable<Result<std::optional<BlobInfo>>> head(std::string key) final;
    asio::awaitable<Result<bool>> del(std::string key) final;
    asio::awaitable<Result<BlobListPage>> list(std::string prefix, std::optional<std::string> cursor,
                                               std::uint32_t limit) final;

protected:
    ObservedBlobStore(obs::Observer observer, BlobCommon common);

    // The operations' bodies, handed the open span to record into.
    virtual asio::awaitable<Status> put_impl(obs::Span span, std::string key, Bytes data, PutOptions options) = 0;
    virtual asio::awaitable<Result<BlobBody>> get_impl(obs::Span span, std::string key) = 0;
    virtual asio::awaitable<Result<std::optional<BlobInfo>>> head_impl(obs::Span span, std::string key) = 0;
    virtual asio::awaitable<Result<bool>> del_impl(obs::Span span, std::string key) = 0;
    virtual asio::awaitable<Result<BlobListPage>> list_impl(obs::Span span, std::string prefix,
                                                            std::optional<std::string> cursor,
                                                            std::uint32_t limit) = 0;

    const BlobCommon common_;

private:
    const obs::Observer observer_;
};

}  // namespace kelto
