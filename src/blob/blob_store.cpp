#include "blob/blob_store.hpp"

#include "blob/presign.hpp"

namespace kelto {

// The presign operations are common code: every store mints and checks links the
// same way from its BlobCommon, so a link minted by one verifies under another.
//
// Span and metrics: presign_upload and presign_download are observed in every
// store, memory included. The observation wraps exactly the presign_*_body call
// below: take the start instant and open the span from presign_*_trace() before
// it, then set outcome / error.variant from the Result (Error::label()) and call
// record_op("blob", trace.op, outcome, start) after it. verify_presign is not
// observed.

asio::awaitable<Result<std::string>> BlobStore::presign_upload(std::string key, Duration expires,
                                                               std::uint64_t max_bytes) {
    co_return presign_upload_body(common(), key, expires, max_bytes);
}

asio::awaitable<Result<std::string>> BlobStore::presign_download(std::string key, Duration expires) {
    co_return presign_download_body(common(), key, expires);
}

asio::awaitable<Result<bool>> BlobStore::verify_presign(std::string method, std::string key,
                                                        std::int64_t expires_epoch, std::uint64_t max_bytes,
                                                        std::string sig) {
    co_return kelto::verify_presign(common(), method, key, expires_epoch, max_bytes, sig);
}

}  // namespace kelto
