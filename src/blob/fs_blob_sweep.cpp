// The filesystem blob store's orphan sweep (maintain).
#include "blob/fs_blob.hpp"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "blob/fs_blob_parts.hpp"
#include "blob/fs_files.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"
#include "runtime/runtime.hpp"

namespace kelto {

using namespace fs_blob_parts;

namespace {

// Every row's reference, with no filter: a file whose name is missing from this set is taken as
// unreferenced by the sweep.
constexpr const char* kAllRefs = "SELECT data_ref FROM kelto_fs_blobs";

}  // namespace

// Gathers all referenced data_ref values, then moves the set, the root and the current time into
// sweep_orphans, which runs on the blocking pool; a failed row read returns before any file is
// touched.
asio::awaitable<Status> FsBlob::maintain() {
    pg::Params params{};
    auto rows = co_await pool_->query(kAllRefs, std::move(params));
    std::unordered_set<std::string> referenced;
    if (rows) referenced.reserve(static_cast<std::size_t>(rows->size()));
    auto read = pg::each<std::string>(std::move(rows), [&](std::string ref) { referenced.insert(std::move(ref)); });
    if (!read) co_return std::move(read).error();
    // The clock is read after the references arrive, and the set moves into the task, which owns
    // it.
    auto sweep = guarded<Status>([root = root_, refs = std::move(referenced), now = std::chrono::system_clock::now()] {
        return fs_files::sweep_orphans(root, refs, now);
    });
    co_return co_await runtime_.run_blocking(std::move(sweep));
}

}  // namespace kelto
