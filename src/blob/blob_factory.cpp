#include "backend/backend_factory.hpp"
#include "blob/fs_blob.hpp"
#include "blob/memory_blob.hpp"
#include "blob/postgres_blob.hpp"

namespace kelto {

// Memory, PostgreSQL or a directory, by blob.backend. Only the directory can
// fail: its root is created here (on the blocking pool), and a root that
// cannot be created stops the start-up.
asio::awaitable<Result<BuiltBackend>> make_blob_backend(BackendContext ctx) {
    const BlobSettings& blob = ctx.config->blob;
    if (blob.backend.is_memory())
        co_return built_backend<BlobStore>(std::make_shared<MemoryBlob>(std::move(ctx.ns), blob.base_url,
                                                                         blob.signing_secret));
    if (blob.backend.is_postgres())
        co_return built_backend<BlobStore>(std::make_shared<PostgresBlob>(std::move(ctx.ns), blob.signing_secret,
                                                                           blob.base_url, std::move(ctx.pool)));
    auto fs = co_await FsBlob::create(std::move(ctx.pool), std::move(ctx.ns), blob.signing_secret, blob.base_url,
                                      blob.backend.fs_root());
    if (!fs) co_return fs.error();
    co_return built_backend<BlobStore>(std::move(*fs));
}

}  // namespace kelto
