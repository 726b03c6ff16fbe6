#include "blob/blob_store.hpp"

#include "blob/presign.hpp"
#include "obs/observe.hpp"

namespace kelto {
namespace {

// Presigning is common code: its spans name this module whichever store runs it.
constexpr obs::Observer kPresignObserver("keltolib::blob::common", Primitive::Blob);

// The presign bodies as not-yet-started coroutines, so the observer reads
// its start instant before their checks run. The header is copied so the frame
// owns everything it reads (three short strings; presigning is not hot).
asio::awaitable<Result<std::string>> presign_upload_op(BlobCommon common, std::string key, Duration expires,
                                                       std::uint64_t max_bytes) {
    co_return presign_upload_body(common, key, expires, max_bytes);
}

asio::awaitable<Result<std::string>> presign_download_op(BlobCommon common, std::string key, Duration expires) {
    co_return presign_download_body(common, key, expires);
}

// The fields of a presign span, views into its trace. A download link has no
// byte cap: its span does not declare the field.
struct PresignFields {
    explicit PresignFields(const PresignTrace& trace)
        : fields{{kPresignKeyHashField, obs::text(trace.key_hash)},
                 {kPresignExpiresSecsField, trace.expires_secs},
                 {kPresignMaxBytesField, trace.max_bytes.value_or(0)}},
          count(trace.max_bytes ? 3 : 2) {}
    std::span<const obs::Field> declared() const noexcept { return std::span(fields, count); }

    const obs::Field fields[3];
    const std::size_t count;
};

}  // namespace

const BlobBody& BlobStore::guessed_body() noexcept {
    // Never freed: runtime threads may still hand it on at exit.
    static const BlobBody* const marker = new BlobBody(std::make_shared<const Bytes>());
    return *marker;
}

// Every store mints and checks links the same way from its BlobCommon, so a
// link minted by one verifies under another. presign_upload and
// presign_download are observed in every store, memory included;
// verify_presign never is.

asio::awaitable<Result<std::string>> BlobStore::presign_upload(std::string key, Duration expires,
                                                               std::uint64_t max_bytes) {
    const PresignTrace trace = presign_upload_trace(key, expires, max_bytes);
    const PresignFields fields(trace);
    co_return co_await kPresignObserver.run(trace.op, fields.declared(), [&](const obs::Span&) {
        return presign_upload_op(common(), std::move(key), expires, max_bytes);
    });
}

asio::awaitable<Result<std::string>> BlobStore::presign_download(std::string key, Duration expires) {
    const PresignTrace trace = presign_download_trace(key, expires);
    const PresignFields fields(trace);
    co_return co_await kPresignObserver.run(trace.op, fields.declared(), [&](const obs::Span&) {
        return presign_download_op(common(), std::move(key), expires);
    });
}

asio::awaitable<Result<bool>> BlobStore::verify_presign(std::string method, std::string key,
                                                        std::int64_t expires_epoch, std::uint64_t max_bytes,
                                                        std::string sig) {
    co_return kelto::verify_presign(common(), method, key, expires_epoch, max_bytes, sig);
}

}  // namespace kelto
