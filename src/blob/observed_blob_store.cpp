/*
 * Gives the durable stores one front for every operation. Each public method builds its span
 * fields, some left without a value for the body to fill, and passes observer_.run a lambda that
 * calls the matching *_impl with the span it receives. The bodies own their moved arguments.
 */
#include "blob/observed_blob_store.hpp"

#include "blob/blob_spans.hpp"

namespace kelto {

using namespace blob_spans;

ObservedBlobStore::ObservedBlobStore(obs::Observer observer, BlobCommon common)
    : common_(std::move(common)), observer_(observer) {}

asio::awaitable<Status> ObservedBlobStore::put(std::string key, Bytes data, PutOptions options) {
    // blob.etag is left for the operation.
    const obs::Field fields[] = {{kKeyHash, obs::hashed(key)},
                                 {kSizeBytes, obs::FieldValue(static_cast<std::uint64_t>(data.size()))},
                                 obs::Field(kEtag),
                                 {kMetaCount, obs::FieldValue(static_cast<std::uint64_t>(options.metadata.size()))}};
    // The key hash and both sizes are read into fields first, because the lambda then moves key,
    // data and options into put_impl.
    co_return co_await observer_.run("put", fields, [&](const obs::Span& span) {
        return put_impl(span, std::move(key), std::move(data), std::move(options));
    });
}

asio::awaitable<Result<BlobBody>> ObservedBlobStore::get(std::string key) {
    // hit and size start without values; get_impl records them once the outcome is known.
    const obs::Field fields[] = {{kKeyHash, obs::hashed(key)}, obs::Field(kHit), obs::Field(kSizeBytes)};
    co_return co_await observer_.run("get", fields,
                                     [&](const obs::Span& span) { return get_impl(span, std::move(key)); });
}

asio::awaitable<Result<std::optional<BlobInfo>>> ObservedBlobStore::head(std::string key) {
    co_return co_await observer_.run("head", {kKeyHash, obs::hashed(key)}, obs::Field(kHit),
                                     [&](const obs::Span& span) { return head_impl(span, std::move(key)); });
}

asio::awaitable<Result<bool>> ObservedBlobStore::del(std::string key) {
    co_return co_await observer_.run("delete", {kKeyHash, obs::hashed(key)}, obs::Field(kHit),
                                     [&](const obs::Span& span) { return del_impl(span, std::move(key)); });
}

asio::awaitable<Result<BlobListPage>> ObservedBlobStore::list(std::string prefix, std::optional<std::string> cursor,
                                                              std::uint32_t limit) {
    // list carries no key field, only the returned count, which list_impl records.
    co_return co_await observer_.run("list", obs::Field(kListReturned), [&](const obs::Span& span) {
        return list_impl(span, std::move(prefix), std::move(cursor), limit);
    });
}

}  // namespace kelto
