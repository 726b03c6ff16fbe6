#include "blob/postgres_blob.hpp"

#include "blob/blob_meta.hpp"
#include "blob/blob_rows.hpp"
#include "blob/blob_rules.hpp"
#include "blob/blob_spans.hpp"
#include "common/db_error.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"

namespace kelto {
namespace {

constexpr obs::Observer kObserver("keltolib::blob::postgres", Primitive::Blob);

constexpr const char* kUpsert =
    "INSERT INTO kelto_blobs (key, data, content_type, etag, metadata, size, last_modified) "
    "VALUES ($1, $2, $3, $4, $5, $6, now()) ON CONFLICT (key) DO UPDATE SET data = EXCLUDED.data, "
    "content_type = EXCLUDED.content_type, etag = EXCLUDED.etag, metadata = EXCLUDED.metadata, "
    "size = EXCLUDED.size, last_modified = EXCLUDED.last_modified";
constexpr const char* kGet = "SELECT data FROM kelto_blobs WHERE key = $1";
constexpr const char* kHead =
    "SELECT content_type, etag, size, metadata, last_modified FROM kelto_blobs WHERE key = $1";
constexpr const char* kDelete = "DELETE FROM kelto_blobs WHERE key = $1 RETURNING key";
constexpr const char* kList =
    "SELECT key, content_type, etag, size, metadata, last_modified FROM kelto_blobs "
    "WHERE key LIKE $1 ESCAPE '\\' AND ($2::text IS NULL OR key > $2) ORDER BY key LIMIT $3";

}  // namespace

PostgresBlob::PostgresBlob(std::string ns, std::optional<std::string> signing_secret, std::string base_url,
                           std::shared_ptr<pg::Pool> pool)
    : common_{std::move(ns), std::move(base_url), std::move(signing_secret)}, pool_(std::move(pool)) {}

// --- put -------------------------------------------------------------------

asio::awaitable<Status> PostgresBlob::put(std::string key, Bytes data, PutOptions options) {
    auto span = blob_spans::put(kObserver, key, data.size(), options.metadata.size());
    co_return co_await obs::observe_op(span, put_impl(span, std::move(key), std::move(data), std::move(options)));
}

asio::awaitable<Status> PostgresBlob::put_impl(obs::Span span, std::string key, Bytes data, PutOptions options) {
    auto prepared = prepare_put(common_.ns, key, data, options);
    if (!prepared) co_return prepared.error();
    auto metadata = meta_to_json(options.metadata);
    if (!metadata) co_return metadata.error();
    span.record(blob_spans::kEtag, prepared->etag);
    const auto size = static_cast<std::int64_t>(data.size());
    pg::Params params{std::move(prepared->stored_key), pg::Param::bytes(std::move(data)),
                      std::move(prepared->content_type), std::move(prepared->etag),
                      pg::Param::json(std::move(*metadata)), pg::Param::int64(size)};
    auto rows = co_await pool_->query(kUpsert, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    co_return ok();
}

// --- get, head, delete -----------------------------------------------------

asio::awaitable<Result<BlobBody>> PostgresBlob::get(std::string key) {
    auto span = blob_spans::get(kObserver, key);
    co_return co_await obs::observe_op(span, get_impl(span, std::move(key)));
}

asio::awaitable<Result<BlobBody>> PostgresBlob::get_impl(obs::Span span, std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    pg::Params params{std::move(*stored)};
    auto rows = co_await pool_->query(kGet, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    auto row = pg::first_row(*rows);
    span.record(blob_spans::kHit, row.has_value());
    if (!row) co_return BlobBody{};
    auto data = pg::row_get_bytea(*row, "data");
    if (!data) co_return map_db_error(std::move(data).error());
    span.record(blob_spans::kSizeBytes, static_cast<std::uint64_t>(data->size()));
    co_return std::make_shared<const Bytes>(std::move(*data));
}

asio::awaitable<Result<std::optional<BlobInfo>>> PostgresBlob::head(std::string key) {
    auto span = blob_spans::head(kObserver, key);
    co_return co_await obs::observe_op(span, head_impl(span, std::move(key)));
}

asio::awaitable<Result<std::optional<BlobInfo>>> PostgresBlob::head_impl(obs::Span span, std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    pg::Params params{std::move(*stored)};
    auto rows = co_await pool_->query(kHead, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    auto row = pg::first_row(*rows);
    span.record(blob_spans::kHit, row.has_value());
    if (!row) co_return std::optional<BlobInfo>{};
    auto info = read_blob_info(*row);
    if (!info) co_return map_db_error(std::move(info).error());
    info->key = std::move(key);
    co_return std::optional<BlobInfo>(std::move(*info));
}

asio::awaitable<Result<bool>> PostgresBlob::del(std::string key) {
    auto span = blob_spans::del(kObserver, key);
    co_return co_await obs::observe_op(span, del_impl(span, std::move(key)));
}

asio::awaitable<Result<bool>> PostgresBlob::del_impl(obs::Span span, std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    pg::Params params{std::move(*stored)};
    auto rows = co_await pool_->query(kDelete, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    span.record(blob_spans::kHit, !rows->empty());
    co_return !rows->empty();
}

// --- list ------------------------------------------------------------------

asio::awaitable<Result<BlobListPage>> PostgresBlob::list(std::string prefix, std::optional<std::string> cursor,
                                                         std::uint32_t limit) {
    auto span = blob_spans::list(kObserver);
    co_return co_await obs::observe_op(span, list_impl(span, std::move(prefix), std::move(cursor), limit));
}

asio::awaitable<Result<BlobListPage>> PostgresBlob::list_impl(obs::Span span, std::string prefix,
                                                              std::optional<std::string> cursor,
                                                              std::uint32_t limit) {
    ListQuery query = prepare_list(common_.ns, prefix, std::move(cursor), limit);
    pg::Params params{std::move(query.like_pattern), query.cursor, pg::Param::int64(query.limit)};
    auto rows = co_await pool_->query(kList, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    std::vector<SelectedBlob> selected;
    selected.reserve(static_cast<std::size_t>(rows->size()));
    for (auto row : *rows) {
        auto stored_key = pg::row_get_text(row, "key");
        if (!stored_key) co_return map_db_error(std::move(stored_key).error());
        auto info = read_blob_info(row);
        if (!info) co_return map_db_error(std::move(info).error());
        selected.push_back(SelectedBlob{std::move(*stored_key), std::move(*info)});
    }
    auto page = make_list_page(common_.ns, query.limit, std::move(selected));
    span.record(blob_spans::kListReturned, static_cast<std::uint64_t>(page.items.size()));
    co_return page;
}

}  // namespace kelto
