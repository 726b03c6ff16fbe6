/*
 * Implements the durable store's bodies over one row table of inline bodies: each validates the
 * key and options with the blob rules, then makes a single table call on the pool and maps its
 * result to the store's return shape, recording hit, size, etag or returned count on the span it
 * is given. head returns the caller's key, not the namespaced stored key.
 */
#include "blob/postgres_blob.hpp"

#include "blob/blob_meta.hpp"
#include "blob/blob_rows.hpp"
#include "blob/blob_rules.hpp"
#include "blob/blob_spans.hpp"
#include "obs/observe.hpp"

namespace kelto {
namespace {

// The observer every operation's span runs under; its name is the spans' target.
constexpr obs::Observer kPostgresObserver("keltolib::blob::postgres", Primitive::Blob);

const BlobRowTable& inline_rows() { return BlobRowTable::inline_bodies(); }

}  // namespace

PostgresBlob::PostgresBlob(std::string ns, std::optional<std::string> signing_secret, std::string base_url,
                           std::shared_ptr<pg::Pool> pool)
    : ObservedBlobStore(kPostgresObserver, BlobCommon{std::move(ns), std::move(base_url), std::move(signing_secret)}),
      pool_(std::move(pool)) {}

// --- put -------------------------------------------------------------------

asio::awaitable<Status> PostgresBlob::put_impl(obs::Span span, std::string key, Bytes data, PutOptions options) {
    auto prepared = prepare_put(common_.ns, key, data, options);
    if (!prepared) co_return prepared.error();
    auto metadata = meta_to_json(options.metadata);
    if (!metadata) co_return metadata.error();
    // Recorded only after validation and metadata encoding have succeeded, so a rejected put
    // leaves the etag field empty.
    span.record(blob_spans::kEtag, prepared->etag);
    // Read before data is moved into the statement parameter.
    const auto size = static_cast<std::int64_t>(data.size());
    BlobRowWrite row{std::move(prepared->stored_key), pg::Param::bytes(std::move(data)),
                     std::move(prepared->content_type), std::move(prepared->etag), std::move(*metadata), size};
    co_return co_await inline_rows().upsert(*pool_, std::move(row));
}

// --- get, head, delete -----------------------------------------------------

asio::awaitable<Result<BlobBody>> PostgresBlob::get_impl(obs::Span span, std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    auto data = co_await inline_rows().body(*pool_, std::move(*stored));
    if (!data) co_return data.error();
    span.record(blob_spans::kHit, data->has_value());
    // An absent row is recorded as no hit and returned as an empty BlobBody, not as an error.
    if (!*data) co_return BlobBody{};
    span.record(blob_spans::kSizeBytes, static_cast<std::uint64_t>((*data)->size()));
    co_return std::make_shared<const Bytes>(std::move(**data));
}

asio::awaitable<Result<std::optional<BlobInfo>>> PostgresBlob::head_impl(obs::Span span, std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    auto row = co_await inline_rows().head(*pool_, std::move(*stored));
    if (!row) co_return row.error();
    span.record(blob_spans::kHit, row->has_value());
    if (!*row) co_return std::optional<BlobInfo>{};
    (*row)->info.key = std::move(key);
    // Returned with the caller's unnamespaced key, set just above in place of whatever the row
    // carried.
    co_return std::optional<BlobInfo>(std::move((*row)->info));
}

asio::awaitable<Result<bool>> PostgresBlob::del_impl(obs::Span span, std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    auto removed = co_await inline_rows().remove(*pool_, std::move(*stored));
    if (!removed) co_return removed.error();
    span.record(blob_spans::kHit, removed->has_value());
    // True only when the remove call reported a row; a missing key gives false, not an error.
    co_return removed->has_value();
}

// --- list ------------------------------------------------------------------

asio::awaitable<Result<BlobListPage>> PostgresBlob::list_impl(obs::Span span, std::string prefix,
                                                              std::optional<std::string> cursor,
                                                              std::uint32_t limit) {
    ListQuery query = prepare_list(common_.ns, prefix, std::move(cursor), limit);
    // Kept before query is moved into select_page, because make_list_page needs the limit.
    const auto limit_clamped = query.limit;
    auto rows = co_await inline_rows().select_page(*pool_, std::move(query));
    if (!rows) co_return rows.error();
    std::vector<SelectedBlob> selected;
    selected.reserve(rows->size());
    for (auto& row : *rows) selected.push_back(SelectedBlob{std::move(row.stored_key), std::move(row.info)});
    auto page = make_list_page(common_.ns, limit_clamped, std::move(selected));
    // Counts the page's items after make_list_page has built it from the rows.
    span.record(blob_spans::kListReturned, static_cast<std::uint64_t>(page.items.size()));
    co_return page;
}

}  // namespace kelto
