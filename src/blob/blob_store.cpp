#include "blob/blob_store.hpp"

#include "blob/presign.hpp"

namespace kelto {
namespace {

// The presign bodies as not-yet-started coroutines. The header is copied so the
// frame owns everything it reads (three short strings; presigning is not hot).
asio::awaitable<Result<std::string>> presign_upload_op(BlobCommon common, std::string key, Duration expires,
                                                       std::uint64_t max_bytes) {
    co_return presign_upload_body(common, key, expires, max_bytes);
}

asio::awaitable<Result<std::string>> presign_download_op(BlobCommon common, std::string key, Duration expires) {
    co_return presign_download_body(common, key, expires);
}

}  // namespace

// The presign operations are common code: every store mints and checks links the
// same way from its BlobCommon, so a link minted by one verifies under another.
//
// Observation seam. presign_upload and presign_download are observed in every
// store, memory included; verify_presign never is. Each observed operation is
// one `co_await` of a *_op coroutine below, which is exactly what observe_op
// wraps: build the span from presign_*_trace(key, ...) (name, op and field
// values; field names in presign.hpp), then
//     co_return co_await obs::observe_op(std::move(span), presign_upload_op(...));
// observe_op takes the start instant before the body's checks run and records
// outcome / error.variant and record_op("blob", op, outcome, start) after.

asio::awaitable<Result<std::string>> BlobStore::presign_upload(std::string key, Duration expires,
                                                               std::uint64_t max_bytes) {
    co_return co_await presign_upload_op(common(), std::move(key), expires, max_bytes);
}

asio::awaitable<Result<std::string>> BlobStore::presign_download(std::string key, Duration expires) {
    co_return co_await presign_download_op(common(), std::move(key), expires);
}

asio::awaitable<Result<bool>> BlobStore::verify_presign(std::string method, std::string key,
                                                        std::int64_t expires_epoch, std::uint64_t max_bytes,
                                                        std::string sig) {
    co_return kelto::verify_presign(common(), method, key, expires_epoch, max_bytes, sig);
}

}  // namespace kelto
