#include "blob/observed_blob_store.hpp"

#include "blob/blob_spans.hpp"

namespace kelto {

ObservedBlobStore::ObservedBlobStore(obs::Observer observer, BlobCommon common)
    : common_(std::move(common)), observer_(observer) {}

asio::awaitable<Status> ObservedBlobStore::put(std::string key, Bytes data, PutOptions options) {
    auto span = blob_spans::put(observer_, key, data.size(), options.metadata.size());
    co_return co_await obs::observe_op(span, put_impl(span, std::move(key), std::move(data), std::move(options)));
}

asio::awaitable<Result<BlobBody>> ObservedBlobStore::get(std::string key) {
    auto span = blob_spans::get(observer_, key);
    co_return co_await obs::observe_op(span, get_impl(span, std::move(key)));
}

asio::awaitable<Result<std::optional<BlobInfo>>> ObservedBlobStore::head(std::string key) {
    auto span = blob_spans::head(observer_, key);
    co_return co_await obs::observe_op(span, head_impl(span, std::move(key)));
}

asio::awaitable<Result<bool>> ObservedBlobStore::del(std::string key) {
    auto span = blob_spans::del(observer_, key);
    co_return co_await obs::observe_op(span, del_impl(span, std::move(key)));
}

asio::awaitable<Result<BlobListPage>> ObservedBlobStore::list(std::string prefix, std::optional<std::string> cursor,
                                                              std::uint32_t limit) {
    auto span = blob_spans::list(observer_);
    co_return co_await obs::observe_op(span, list_impl(span, std::move(prefix), std::move(cursor), limit));
}

}  // namespace kelto
