#include <algorithm>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <tuple>
#include <mutex>

#include "blob/blob_rows.hpp"
#include "blob/fs_blob.hpp"
#include "blob/fs_files.hpp"
#include "blob/fs_layout.hpp"
#include "blob_conformance.hpp"
#include "blob_test_support.hpp"
#include "common/keys.hpp"
#include "obs/capturing_recorder.hpp"
#include "support/backend_info.hpp"
#include "support/wait_until.hpp"

namespace stdfs = std::filesystem;

// --- a trace of the store's flushes and renames -----------------------------
//
// The test binary links the store statically, so these definitions stand in
// for the C library's for every call the store makes. They pass each call on
// unchanged and, while a test is tracing, note what was flushed or renamed,
// whether it happened on the blocking pool, and whether the row already existed.

namespace kelto::test {

struct FsEvent {
    std::string what;  // "fsync <path>" or "rename <from> -> <to>"
    bool on_blocking_pool = false;
    bool row_visible = false;
};

struct FsTrace {
    std::mutex mutex;
    std::vector<FsEvent> events;
    std::function<bool()> row_visible;  // asked at every event
    std::function<void()> on_event;     // run at every event, on the store's thread, before it happens
};

std::atomic<FsTrace*> g_fs_trace{nullptr};

void note_fs_event(std::string what) {
    FsTrace* trace = g_fs_trace.load();
    if (!trace) return;
    bool pool = Runtime::shared().blocking_pool().get_executor().running_in_this_thread();
    std::lock_guard lock(trace->mutex);
    if (trace->on_event) trace->on_event();
    trace->events.push_back(FsEvent{std::move(what), pool, trace->row_visible && trace->row_visible()});
}

std::string fd_path(int fd) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n < 0 ? "?" : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace kelto::test

extern "C" int fsync(int fd) {
    if (kelto::test::g_fs_trace.load()) kelto::test::note_fs_event("fsync " + kelto::test::fd_path(fd));
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    if (kelto::test::g_fs_trace.load())
        kelto::test::note_fs_event("rename " + kelto::test::fd_path(from_dir) + "/" + from + " -> " +
                                   kelto::test::fd_path(to_dir) + "/" + to);
    return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
}

namespace kelto::test {

// While non-zero, every no-wait read fails with this error, as it does on
// file systems that cannot tell whether a read would wait (tmpfs and
// overlayfs answer EOPNOTSUPP).
std::atomic<int> g_refuse_nowait_reads{0};

}  // namespace kelto::test

extern "C" ssize_t preadv2(int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    if ((flags & RWF_NOWAIT) != 0) {
        if (const int refusal = kelto::test::g_refuse_nowait_reads.load()) {
            errno = refusal;
            return -1;
        }
    }
    return static_cast<ssize_t>(::syscall(SYS_preadv2, fd, iov, iovcnt, offset, 0, flags));
}

namespace kelto::test {
namespace {

using Clock = std::chrono::system_clock;

// One root for the conformance runs of this process.
TempDir& conformance_root() {
    static TempDir dir;
    return dir;
}

std::shared_ptr<FsBlob> make_fs_blob(std::string ns, std::optional<std::string> secret, std::string root) {
    auto store = run_shared(FsBlob::create(shared_blob_db()->pool, std::move(ns), std::move(secret), "/api/files",
                                           std::move(root)));
    if (!store) throw std::runtime_error(store.error().display());
    return *store;
}

std::vector<BlobHarness> fs_harnesses() {
    return {BlobHarness{
        "Filesystem",
        [](std::string ns, std::optional<std::string> secret) -> std::shared_ptr<BlobStore> {
            return make_fs_blob(std::move(ns), std::move(secret), conformance_root().path().string());
        },
        [] { return asio::any_io_executor(Runtime::shared().executor()); },
        /*shared_storage=*/true,
        /*on_test_server=*/true}};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Filesystem, BlobConformance, ::testing::ValuesIn(fs_harnesses()), harness_name);

namespace {

enum class Files { all, with_a_body, empty };

// The files under `dir` of a kind, relative to it, directories excluded.
// Puts in quick succession leave empty spares beside their bodies.
std::set<std::string> files_under(const stdfs::path& dir, Files kind = Files::all) {
    std::set<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
        std::error_code ec;  // a spare removed while listed reads as gone
        if (e.is_directory(ec) || !e.exists(ec)) continue;
        const bool empty = e.is_regular_file(ec) && e.file_size(ec) == 0;
        if (kind == Files::all || empty == (kind == Files::empty))
            out.insert(stdfs::relative(e.path(), dir).string());
    }
    return out;
}

std::set<std::string> body_files_under(const stdfs::path& dir) { return files_under(dir, Files::with_a_body); }
std::set<std::string> empty_files_under(const stdfs::path& dir) { return files_under(dir, Files::empty); }

// The spares a store makes on the blocking pool once puts come in quick
// succession, once a batch is ready.
std::set<std::string> wait_for_spares(const FsBlob& store) {
    wait_until([&] { return store.spares_ready() >= SpareFiles::kBatch; });
    return empty_files_under(store.root());
}

void write_file(const stdfs::path& path, std::string_view text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_mtime(const stdfs::path& path, Clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

Clock::time_point mtime(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The first value of a one-row query on the shared database, or nullopt for no row.
std::optional<std::string> query_value(const std::string& sql) { return shared_blob_db()->db.value(sql); }

const std::string kHex32 = "0123456789abcdef0123456789abcdef";

class FsBlobTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELTO_SKIP_WITHOUT_TEST_SERVER();
        ns_ = "fsb" + random_namespace(8);
        store_ = make_fs_blob(ns_, "secret", root().string());
    }
    const stdfs::path& root() const { return dir_.path(); }
    std::string data_ref(const std::string& key) const {
        auto ref = query_value("SELECT data_ref FROM kelto_fs_blobs WHERE key = '" + ns_ + ":" + key + "'");
        EXPECT_TRUE(ref) << key;
        return ref.value_or("");
    }
    void set_data_ref(const std::string& key, const std::string& ref) const {
        shared_blob_db()->db.exec("UPDATE kelto_fs_blobs SET data_ref = '" + ref + "' WHERE key = '" + ns_ + ":" +
                                  key + "'");
    }
    Status sweep() const { return run_shared(store_->maintain()); }
    // Waits until no spares are being made or removed beneath the root: a
    // test that changes what stands there would race the store's own work.
    void settle_spares() const { ASSERT_TRUE(wait_until([&] { return !store_->tending_spares(); })); }
    void remove_root() const {
        settle_spares();
        stdfs::remove_all(root());
    }
    // Puts `body` under `key` while tracing the store's flushes and renames,
    // each noted with whether the key's row was already visible to another
    // connection (a put's own transaction is not, until COMMIT).
    std::vector<FsEvent> traced_put(const std::string& key, std::string_view body) {
        FsTrace trace;
        const std::string stored = ns_ + ":" + key;
        trace.row_visible = [&stored] {
            return query_value("SELECT 1 FROM kelto_fs_blobs WHERE key = '" + stored + "'").has_value();
        };
        g_fs_trace = &trace;
        auto put = run_shared(store_->put(key, Bytes(body), {}));
        g_fs_trace = nullptr;
        EXPECT_TRUE(put) << put.error().display();
        return std::move(trace.events);
    }
    // The body of the key, or nullopt when absent or on an error.
    std::optional<Bytes> body(const std::string& key) const {
        auto r = run_shared(store_->get(key));
        EXPECT_TRUE(r) << r.error().display();
        if (!r || !*r) return std::nullopt;
        return **r;
    }

    // get, head and list of `key` each fail with the store's filesystem error.
    void expect_lookups_fail(const std::string& key) const {
        auto got = run_shared(store_->get(key));
        ASSERT_FALSE(got) << "read: " << (*got ? **got : "nothing");
        EXPECT_EQ(got.error().display(), "backend error: blob filesystem error");
        EXPECT_FALSE(got.error().retryable());
        auto info = run_shared(store_->head(key));
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message(), "blob filesystem error");
        auto page = run_shared(store_->list("", std::nullopt, 10));
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().message(), "blob filesystem error");
    }

    TempDir dir_;
    std::string ns_;
    std::shared_ptr<FsBlob> store_;
};

TEST_F(FsBlobTest, BackendReportAndAbsoluteRoot) {
    EXPECT_EQ(describe_backend(*store_),
              (BackendInfo{"blob", "filesystem", true,
                           "local-dir, shared-mount-for-multi-replica, put-not-atomic-with-app-sql"}));
    EXPECT_TRUE(store_->root().is_absolute());
    EXPECT_EQ(store_->root(), root());
}

TEST_F(FsBlobTest, PutLeavesOneFinalFileNamedByTheRow) {
    ASSERT_TRUE(run_shared(store_->put("a/b", "hello", {})));
    const std::string ref = data_ref("a/b");
    ASSERT_TRUE(fs_layout::is_data_ref(ref)) << ref;
    EXPECT_EQ(ref.substr(0, 2), ref.substr(3, 2));
    EXPECT_EQ(files_under(root()), std::set<std::string>{ref});  // no ".tmp" left behind
    EXPECT_EQ(read_file(root() / ref), "hello");
    EXPECT_EQ((stdfs::status(root() / ref).permissions() & stdfs::perms::owner_write), stdfs::perms::owner_write);
}

TEST_F(FsBlobTest, BodyIsFlushedAndRenamedOnTheBlockingPoolBeforeTheRowCommits) {
    const auto events = traced_put("durable", "body");
    const std::string ref = data_ref("durable");
    const std::string final_path = (root() / ref).string(), dir = (root() / ref.substr(0, 2)).string();
    std::vector<std::string> order;
    for (const auto& e : events) {
        order.push_back(e.what);
        EXPECT_TRUE(e.on_blocking_pool) << e.what;
        EXPECT_FALSE(e.row_visible) << e.what;
    }
    // A new sub-directory is flushed into its parent first; then the file is
    // renamed, and the directory and the file are flushed, before the commit.
    std::vector<std::string> tail(order.end() - std::min<std::size_t>(order.size(), 3), order.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"rename " + final_path + ".tmp -> " + final_path, "fsync " + dir,
                                              "fsync " + final_path}))
        << ::testing::PrintToString(order);
    EXPECT_EQ(order.front(), "fsync " + root().parent_path().string());
    EXPECT_TRUE(query_value("SELECT 1 FROM kelto_fs_blobs WHERE key = '" + ns_ + ":durable'"));
}

// Puts in quick succession have empty files made ahead, their directory
// flushed once for the batch; a put then only writes its body into one and
// flushes that file, before its row commits.
TEST_F(FsBlobTest, PutsInQuickSuccessionWriteIntoSparesMadeAhead) {
    ASSERT_TRUE(run_shared(store_->put("k0", "zero", {})));
    ASSERT_TRUE(run_shared(store_->put("k1", "one", {})));  // the second asks for a batch
    const auto spares = wait_for_spares(*store_);
    ASSERT_EQ(spares.size(), SpareFiles::kBatch);
    const std::string shard = spares.begin()->substr(0, 2);
    for (const auto& spare : spares) {
        EXPECT_TRUE(fs_layout::is_data_ref(spare)) << spare;
        EXPECT_EQ(spare.substr(0, 2), shard) << spare;  // one directory, one flush
    }

    const auto events = traced_put("k", "body");
    const std::string ref = data_ref("k");
    EXPECT_TRUE(spares.contains(ref)) << ref;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, "fsync " + (root() / ref).string());
    EXPECT_TRUE(events[0].on_blocking_pool);
    EXPECT_FALSE(events[0].row_visible);
    EXPECT_EQ(read_file(root() / ref), "body");
    EXPECT_EQ(body("k"), "body");
    EXPECT_EQ(empty_files_under(root()).size(), SpareFiles::kBatch - 1);
}

// A spare is written only while it is the empty file made for it: one that
// something else filled is left as it is (the put fails), and one that is
// gone is made again the long way.
TEST_F(FsBlobTest, ASpareIsWrittenOnlyWhileEmpty) {
    ASSERT_TRUE(run_shared(store_->put("k0", "zero", {})));
    ASSERT_TRUE(run_shared(store_->put("k1", "one", {})));
    const auto spares = wait_for_spares(*store_);
    ASSERT_EQ(spares.size(), SpareFiles::kBatch);

    for (const auto& spare : spares) write_file(root() / spare, "theirs");
    auto refused = run_shared(store_->put("filled", "mine", {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "backend error: blob filesystem error");
    for (const auto& spare : spares) EXPECT_EQ(read_file(root() / spare), "theirs") << spare;
    EXPECT_FALSE(query_value("SELECT 1 FROM kelto_fs_blobs WHERE key = '" + ns_ + ":filled'"));

    for (const auto& spare : spares) stdfs::remove(root() / spare);
    ASSERT_TRUE(run_shared(store_->put("gone", "mine", {})));
    EXPECT_TRUE(spares.contains(data_ref("gone")));
    EXPECT_EQ(body("gone"), "mine");
    EXPECT_EQ(body_files_under(root()).size(), 3u);  // no ".tmp" left behind
}

asio::awaitable<bool> closed(std::shared_ptr<FsBlob> store) {
    co_await store->close();
    co_return true;
}

// A store that closes removes the spares it did not use, and makes no more;
// its bodies stay.
TEST_F(FsBlobTest, ClosingTheStoreRemovesItsSpares) {
    TempDir dir;
    auto store = make_fs_blob(ns_, std::nullopt, dir.path().string());
    ASSERT_TRUE(run_shared(store->put("k0", "zero", {})));
    ASSERT_TRUE(run_shared(store->put("k1", "one", {})));
    ASSERT_EQ(wait_for_spares(*store).size(), SpareFiles::kBatch);
    ASSERT_TRUE(run_shared(closed(store)));
    EXPECT_TRUE(empty_files_under(dir.path()).empty());
    EXPECT_EQ(store->spares_ready(), 0u);
    ASSERT_TRUE(run_shared(store->put("k2", "two", {})));
    EXPECT_EQ(store->spares_ready(), 0u);
    EXPECT_EQ(body_files_under(dir.path()).size(), 3u);
}

// A small body's file task touches the replaced file after its write; a
// large body's is touched by the task that hashes it, beside the write.
TEST_F(FsBlobTest, ReplacedFileIsTouchedThenSweptAfterAnHour) {
    for (const std::size_t size : {std::size_t{3}, std::size_t{512} << 10}) {
        SCOPED_TRACE(size);
        const std::string key = "k" + std::to_string(size);
        const Bytes old_body(size, 'o'), new_body(size, 'n');
        ASSERT_TRUE(run_shared(store_->put(key, old_body, {})));
        const std::string old_ref = data_ref(key);
        set_mtime(root() / old_ref, Clock::now() - std::chrono::hours(5));
        ASSERT_TRUE(run_shared(store_->put(key, new_body, {})));
        const std::string new_ref = data_ref(key);
        ASSERT_NE(old_ref, new_ref);
        EXPECT_EQ(read_file(root() / old_ref), old_body);  // a reader holding the old reference can still read it
        EXPECT_GT(mtime(root() / old_ref), Clock::now() - std::chrono::minutes(1));  // touched by the second put

        ASSERT_TRUE(sweep());
        EXPECT_EQ(body_files_under(root()), (std::set<std::string>{old_ref, new_ref}));
        set_mtime(root() / old_ref, Clock::now() - std::chrono::seconds(3601));
        ASSERT_TRUE(sweep());
        EXPECT_EQ(body_files_under(root()), std::set<std::string>{new_ref});
        EXPECT_EQ(body(key), new_body);
        ASSERT_TRUE(run_shared(store_->del(key)));
    }
}

// A put reads the key's row while its file is written and replaces the row
// in one statement only if it still names what was read. When another
// writer changes the row in between, the put still touches the file the row
// named when it replaced it (the long way, under the row's lock, or because
// its read came late enough to see the change), and its own file wins.
TEST_F(FsBlobTest, RowChangedWhileTheFileIsWrittenIsTouchedThenReplaced) {
    ASSERT_TRUE(run_shared(store_->put("k", "first", {})));
    const std::string first_ref = data_ref("k");
    // Another writer's file, old enough for the sweep, takes the row while
    // the put's own file is being flushed.
    const std::string other_ref = first_ref.substr(0, 2) + "/" + first_ref.substr(0, 2) + kHex32.substr(2);
    write_file(root() / other_ref, "other");
    const auto old = Clock::now() - std::chrono::hours(5);
    set_mtime(root() / other_ref, old);
    set_mtime(root() / first_ref, old);

    FsTrace trace;
    bool changed = false;
    trace.on_event = [&] {
        if (std::exchange(changed, true)) return;
        shared_blob_db()->db.exec("UPDATE kelto_fs_blobs SET data_ref = '" + other_ref + "' WHERE key = '" + ns_ +
                                  ":k'");
    };
    g_fs_trace = &trace;
    auto put = run_shared(store_->put("k", "second", {}));
    g_fs_trace = nullptr;
    ASSERT_TRUE(put) << put.error().display();
    ASSERT_TRUE(changed);

    const std::string final_ref = data_ref("k");
    EXPECT_NE(final_ref, first_ref);
    EXPECT_NE(final_ref, other_ref);
    EXPECT_EQ(body("k"), "second");
    EXPECT_GT(mtime(root() / other_ref), Clock::now() - std::chrono::minutes(1));  // what the put replaced
    EXPECT_EQ(read_file(root() / other_ref), "other");
}

// The one-statement replacement of a put: it takes effect only when the row
// still holds the reference the put read (or is still missing when it read
// none); a row deleted meanwhile is simply made again.
TEST_F(FsBlobTest, RowIsReplacedOnlyIfItStillNamesTheFileRead) {
    const std::string a = "aa/aa" + kHex32.substr(2), b = "bb/bb" + kHex32.substr(2), c = "cc/cc" + kHex32.substr(2);
    struct Case {
        const char* name;
        std::optional<std::string> row_before;  // the row's reference, none: no row
        std::optional<std::string> expected;    // what the put read
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"no row, none read", std::nullopt, std::nullopt, true},
        {"the row read", a, a, true},
        {"a row deleted since it was read", std::nullopt, a, true},
        {"another reference since", b, a, false},
        {"a row made since none was read", b, std::nullopt, false},
    };
    const auto& table = BlobRowTable::file_bodies();
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const std::string stored = ns_ + ":" + t.name;
        if (t.row_before) {
            BlobRowWrite before{stored, *t.row_before, "text/plain", "e0", "{}", 1};
            ASSERT_TRUE(run_shared(table.upsert(*shared_blob_db()->pool, std::move(before))));
        }
        BlobRowWrite row{stored, c, "text/plain", "e1", "{}", 2};
        auto swapped = run_shared(table.upsert_if(*shared_blob_db()->pool, std::move(row), t.expected));
        ASSERT_TRUE(swapped) << swapped.error().display();
        EXPECT_EQ(*swapped, t.replaced);
        EXPECT_EQ(query_value("SELECT data_ref FROM kelto_fs_blobs WHERE key = '" + stored + "'"),
                  t.replaced ? c : *t.row_before);
    }
}

// Many puts of one key at once: one object stays, and the file every put
// found (the first one, old enough for the sweep) is kept from it.
TEST_F(FsBlobTest, ConcurrentPutsOfOneKeyKeepTheReplacedFileFromTheSweep) {
    ASSERT_TRUE(run_shared(store_->put("k", "first", {})));
    const std::string first_ref = data_ref("k");
    set_mtime(root() / first_ref, Clock::now() - std::chrono::hours(5));
    constexpr int kPuts = 16;
    std::vector<std::thread> writers;
    std::set<std::string> bodies;
    for (int i = 0; i < kPuts; ++i) {
        const std::string mine = "body " + std::to_string(i);
        bodies.insert(mine);
        writers.emplace_back([this, mine] {
            auto put = run_shared(store_->put("k", mine, {}));
            EXPECT_TRUE(put) << put.error().display();
        });
    }
    for (auto& w : writers) w.join();
    const auto got = body("k");
    ASSERT_TRUE(got);
    EXPECT_TRUE(bodies.contains(*got)) << *got;
    EXPECT_EQ(read_file(root() / data_ref("k")), *got);
    EXPECT_GT(mtime(root() / first_ref), Clock::now() - std::chrono::minutes(1));
    EXPECT_EQ(body_files_under(root()).size(), static_cast<std::size_t>(kPuts + 1));  // nothing unlinked, no .tmp left
}

TEST_F(FsBlobTest, SweepAgeTable) {
    const auto now = Clock::now();
    struct Case {
        std::string name;
        std::chrono::seconds age;  // negative: in the future
        bool referenced;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"ab" + kHex32.substr(2), std::chrono::seconds(3601), false, true},
        {"ab" + kHex32.substr(2, 27) + "111", std::chrono::seconds(3600), false, false},
        {"ab" + kHex32.substr(2, 27) + "222", std::chrono::seconds(3599), false, false},
        {"ab" + kHex32.substr(2, 27) + "333", std::chrono::seconds(-100), false, false},
        {"ab" + kHex32.substr(2, 27) + "444", std::chrono::seconds(99'999), true, false},
        {"ab" + kHex32.substr(2, 27) + "555.tmp", std::chrono::seconds(3601), false, true},
        {"ab" + kHex32.substr(2, 27) + "666.tmp", std::chrono::seconds(10), false, false},
    };
    std::unordered_set<std::string> referenced;
    for (const auto& c : cases) {
        write_file(root() / "ab" / c.name, "x");
        set_mtime(root() / "ab" / c.name, now - c.age);
        if (c.referenced) referenced.insert("ab/" + c.name);
    }
    ASSERT_TRUE(fs_files::sweep_orphans(root(), referenced, now));
    for (const auto& c : cases)
        EXPECT_EQ(stdfs::exists(root() / "ab" / c.name), !c.removed) << c.name << " aged " << c.age.count() << " s";
}

TEST_F(FsBlobTest, SweepNeverTouchesRootFilesOrForeignNames) {
    TempDir outside;
    const auto old = Clock::now() - std::chrono::hours(48);
    const std::vector<std::string> kept = {
        "ab" + kHex32.substr(2),                   // directly in the root
        "notes.txt",                               // directly in the root
        "photos/ab" + kHex32.substr(2),            // a foreign directory
        "AB/AB" + kHex32.substr(2),                // upper case is not ours
        "abc/ab" + kHex32.substr(2),               // three characters are not a sub-directory of ours
        "ab/readme.txt",                           // a foreign name in our sub-directory
        "ab/cd" + kHex32.substr(2),                // a name of ours in the wrong sub-directory
        "ab/ab" + kHex32.substr(2) + ".bak",       // our name with a foreign suffix
        "ab/ab" + kHex32.substr(2) + "0",          // 33 digits
        "ab/ab" + kHex32.substr(2, 27) + "777/ab" + kHex32.substr(2),  // one level deeper
    };
    for (const auto& f : kept) {
        write_file(root() / f, "keep");
        set_mtime(root() / f, old);
    }
    // A sub-directory named like ours that is a link to a directory elsewhere is not followed.
    write_file(outside.path() / ("cd" + kHex32.substr(2)), "outside");
    set_mtime(outside.path() / ("cd" + kHex32.substr(2)), old);
    stdfs::create_directory_symlink(outside.path(), root() / "cd");
    // An object-named link in our sub-directory is left alone too, and so is its target.
    const std::string link = "ab/ab" + kHex32.substr(2, 27) + "888";
    stdfs::create_symlink(outside.path() / ("cd" + kHex32.substr(2)), root() / link);
    stdfs::create_directories(root() / "ef");  // an empty sub-directory stays
    const std::string orphan = "ab/ab" + kHex32.substr(2, 27) + "999";
    write_file(root() / orphan, "orphan");
    set_mtime(root() / orphan, old);

    ASSERT_TRUE(sweep());
    for (const auto& f : kept) EXPECT_EQ(read_file(root() / f), "keep") << f;
    EXPECT_EQ(read_file(outside.path() / ("cd" + kHex32.substr(2))), "outside");
    EXPECT_TRUE(stdfs::is_symlink(root() / link));
    EXPECT_TRUE(stdfs::is_directory(root() / "ef"));
    EXPECT_FALSE(stdfs::exists(root() / orphan));  // the one file that is ours and unreferenced
}

TEST_F(FsBlobTest, RelativeRootIsFixedAtStartUp) {
    TempDir home, elsewhere;
    const stdfs::path before = stdfs::current_path();
    stdfs::current_path(home.path());
    auto store = make_fs_blob(ns_, std::nullopt, "blobs/rel");
    stdfs::current_path(elsewhere.path());
    auto put = run_shared(store->put("k", "v", {}));
    auto got = run_shared(store->get("k"));
    stdfs::current_path(before);
    ASSERT_TRUE(put) << put.error().display();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "v");
    EXPECT_EQ(store->root(), home.path() / "blobs/rel");
    EXPECT_EQ(read_file(home.path() / "blobs/rel" / data_ref("k")), "v");
    EXPECT_FALSE(stdfs::exists(elsewhere.path() / "blobs"));
}

TEST_F(FsBlobTest, RemovedRootIsRecreatedByTheNextPut) {
    ASSERT_TRUE(run_shared(store_->put("before", "1", {})));
    remove_root();
    ASSERT_TRUE(sweep());  // nothing to list, nothing removed
    EXPECT_EQ(*run_shared(store_->get("before")), nullptr);
    EXPECT_EQ(*run_shared(store_->head("before")), std::nullopt);
    ASSERT_TRUE(run_shared(store_->put("after", "2", {})));
    EXPECT_EQ(body("after"), "2");
    EXPECT_EQ(body_files_under(root()), std::set<std::string>{data_ref("after")});
}

TEST_F(FsBlobTest, RowWithoutItsFileCountsAsAbsent) {
    ASSERT_TRUE(run_shared(store_->put("a", "1", {})));
    ASSERT_TRUE(run_shared(store_->put("b", "2", {})));
    stdfs::remove(root() / data_ref("b"));
    EXPECT_EQ(*run_shared(store_->get("b")), nullptr);
    EXPECT_EQ(*run_shared(store_->head("b")), std::nullopt);
    // The page is cut short by the missing file, but its cursor follows the selection.
    auto page = run_shared(store_->list("", std::nullopt, 2));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].key, "a");
    EXPECT_EQ(page->cursor, ns_ + ":b");
    page = run_shared(store_->list("", page->cursor, 2));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->items.empty());
    EXPECT_EQ(page->cursor, std::nullopt);
    EXPECT_TRUE(*run_shared(store_->del("b")));
    EXPECT_FALSE(*run_shared(store_->del("b")));
}

TEST_F(FsBlobTest, ReferencesOfAForeignShapeNeverReachAFile) {
    TempDir outside;
    write_file(outside.path() / "secret", "do not read");
    const auto outside_mtime = Clock::now() - std::chrono::hours(3);
    set_mtime(outside.path() / "secret", outside_mtime);
    const stdfs::path escape = stdfs::relative(outside.path() / "secret", root());
    const std::vector<std::string> bad_refs = {
        escape.string(), (outside.path() / "secret").string(), "ab/../../" + escape.string(),
        "AB/AB" + kHex32.substr(2), "ab/cd" + kHex32.substr(2), "ab/ab" + kHex32.substr(2) + ".tmp", ""};
    for (const auto& bad : bad_refs) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(run_shared(store_->put("k", "mine", {})));
        set_data_ref("k", bad);
        expect_lookups_fail("k");
        // Overwriting and deleting still work; neither touches the named path.
        ASSERT_TRUE(run_shared(store_->put("k", "again", {})));
        EXPECT_EQ(body("k"), "again");
        set_data_ref("k", bad);
        EXPECT_TRUE(*run_shared(store_->del("k")));
    }
    EXPECT_EQ(read_file(outside.path() / "secret"), "do not read");
    EXPECT_EQ(mtime(outside.path() / "secret"), std::chrono::time_point_cast<Clock::duration>(outside_mtime));
}

// A link planted beneath the root, where the store expects its own shard
// directory or file, is refused rather than followed: nothing outside the
// root is read, written, touched or removed through it.
TEST_F(FsBlobTest, LinksBeneathTheRootAreRefusedNotFollowed) {
    TempDir outside;
    const auto old = Clock::now() - std::chrono::hours(3);
    struct Case {
        const char* name;
        // Replaces the store's own file or directory for `ref` by a link into
        // `out`; returns the outside file that must stay untouched.
        std::function<stdfs::path(const std::string& ref, const stdfs::path& out)> plant;
    };
    const std::vector<Case> cases = {
        {"data file linked to a file outside",
         [&](const std::string& ref, const stdfs::path& out) {
             write_file(out / "hostname", "outside");
             stdfs::remove(root() / ref);
             stdfs::create_symlink(out / "hostname", root() / ref);
             return out / "hostname";
         }},
        {"shard directory linked to a directory outside holding the same name",
         [&](const std::string& ref, const stdfs::path& out) {
             write_file(out / ref.substr(3), "outside");
             stdfs::remove_all(root() / ref.substr(0, 2));
             stdfs::create_directory_symlink(out, root() / ref.substr(0, 2));
             return out / ref.substr(3);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path out = outside.path() / c.name;
        stdfs::create_directories(out);
        ASSERT_TRUE(run_shared(store_->put("k", "mine", {})));
        const std::string ref = data_ref("k");
        settle_spares();
        const stdfs::path target = c.plant(ref, out);
        set_mtime(target, old);

        expect_lookups_fail("k");
        // Replacing the object would touch the old file: refused, row kept.
        auto put = run_shared(store_->put("k", "again", {}));
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().message(), "blob filesystem error");
        EXPECT_EQ(data_ref("k"), ref);
        // Delete removes the row and at most the link itself.
        EXPECT_TRUE(*run_shared(store_->del("k")));
        EXPECT_FALSE(stdfs::is_symlink(root() / ref));

        EXPECT_EQ(read_file(target), "outside");
        EXPECT_EQ(mtime(target), std::chrono::time_point_cast<Clock::duration>(old));
        remove_root();
    }
}

TEST_F(FsBlobTest, PutRefusesLinkedShardDirectories) {
    TempDir outside;
    // Every shard a fresh reference could pick is a link out of the root.
    static constexpr char kHex[] = "0123456789abcdef";
    for (char a : std::string_view(kHex, 16))
        for (char b : std::string_view(kHex, 16))
            stdfs::create_directory_symlink(outside.path(), root() / std::string{a, b});
    auto put = run_shared(store_->put("k", "mine", {}));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().display(), "backend error: blob filesystem error");
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
    EXPECT_EQ(query_value("SELECT 1 FROM kelto_fs_blobs WHERE key = '" + ns_ + ":k'"), std::nullopt);
}

TEST_F(FsBlobTest, NonRegularFileInPlaceOfABodyFailsWithoutBlocking) {
    ASSERT_TRUE(run_shared(store_->put("k", "mine", {})));
    const std::string ref = data_ref("k");
    stdfs::remove(root() / ref);
    ASSERT_EQ(::mkfifo((root() / ref).c_str(), 0666), 0);  // opening it to read would wait for a writer
    auto got = run_shared(store_->get("k"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "blob filesystem error");
    EXPECT_EQ(*run_shared(store_->head("k")), std::nullopt);  // not a regular file: no object
    EXPECT_TRUE(*run_shared(store_->del("k")));
}

// Whether this kernel (and any filter in front of it) lets a lookup be
// limited to its caches; where it does not, no read is served that way.
bool kernel_has_cached_lookups() {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how));
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Whether the file system under `dir` answers no-wait reads (tmpfs and
// overlayfs refuse them): where it does not, every read takes the plain road.
bool serves_nowait_reads(const stdfs::path& dir) {
    const stdfs::path probe = dir / "nowait-probe";
    write_file(probe, "probe");
    char byte = 0;
    struct iovec part {&byte, 1};
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool served = fd >= 0 && ::preadv2(fd, &part, 1, 0, RWF_NOWAIT) == 1;
    if (fd >= 0) ::close(fd);
    stdfs::remove(probe);
    return served;
}

// The read a runtime worker may make: it serves a regular file of the
// store's, of its row's length, that the kernel holds in its caches, and
// leaves everything else (too large, another length, missing, linked, not a
// regular file, a foreign reference) to the blocking road, without waiting
// on any of it.
TEST_F(FsBlobTest, CachedReadServesOnlyPlainCachedFilesWithinItsLimit) {
    const bool served = kernel_has_cached_lookups() && serves_nowait_reads(root());
    TempDir outside;
    write_file(outside.path() / "file", "outside");
    struct Case {
        const char* name;
        std::size_t limit;
        std::function<void(const std::string& ref)> change;  // what stands at the reference
        std::optional<Bytes> expected;
        std::uint64_t size = 5;  // the length the row records
    };
    const auto unchanged = [](const std::string&) {};
    const std::vector<Case> cases = {
        {"the body itself", 1024, unchanged, "hello"},
        {"a body exactly at the limit", 5, unchanged, "hello"},
        {"a body above the limit", 4, unchanged, std::nullopt},
        {"an empty body, as recorded", 1024, [&](const std::string& ref) { write_file(root() / ref, ""); }, Bytes{},
         0},
        {"an emptied file", 1024, [&](const std::string& ref) { write_file(root() / ref, ""); }, std::nullopt},
        {"a truncated file", 1024, [&](const std::string& ref) { write_file(root() / ref, "hel"); }, std::nullopt},
        {"a grown file", 1024, [&](const std::string& ref) { write_file(root() / ref, "hello, world"); },
         std::nullopt},
        {"a missing file", 1024, [&](const std::string& ref) { stdfs::remove(root() / ref); }, std::nullopt},
        {"a link to a file outside", 1024,
         [&](const std::string& ref) {
             stdfs::remove(root() / ref);
             stdfs::create_symlink(outside.path() / "file", root() / ref);
         },
         std::nullopt},
        {"a linked shard directory", 1024,
         [&](const std::string& ref) {
             write_file(outside.path() / ref.substr(3), "outside");
             stdfs::remove_all(root() / ref.substr(0, 2));
             stdfs::create_directory_symlink(outside.path(), root() / ref.substr(0, 2));
         },
         std::nullopt},
        {"a FIFO (opening it to read would wait for a writer)", 1024,
         [&](const std::string& ref) {
             stdfs::remove(root() / ref);
             ASSERT_EQ(::mkfifo((root() / ref).c_str(), 0666), 0);
         },
         std::nullopt},
        {"a directory", 1024,
         [&](const std::string& ref) {
             stdfs::remove(root() / ref);
             stdfs::create_directory(root() / ref);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run_shared(store_->put("k", "hello", {})));
        const std::string ref = data_ref("k");
        settle_spares();
        c.change(ref);
        EXPECT_EQ(fs_files::read_cached_object_file(root(), ref, c.size, c.limit), served ? c.expected : std::nullopt);
        remove_root();
    }
    ASSERT_TRUE(run_shared(store_->put("k", "hello", {})));
    EXPECT_EQ(fs_files::read_cached_object_file(root(), "../outside", 7, 1024), std::nullopt);
    EXPECT_EQ(fs_files::read_cached_object_file(root() / "missing", data_ref("k"), 5, 1024), std::nullopt);
    // A root moved aside and made again: the read looks in the live root,
    // never in the old directory.
    const std::string ref = data_ref("k");
    const std::string body = read_file(root() / ref);
    const stdfs::path aside = root().string() + ".aside";
    settle_spares();
    stdfs::rename(root(), aside);
    EXPECT_EQ(fs_files::read_cached_object_file(root(), ref, 5, 1024), std::nullopt);
    write_file(root() / ref, "other");
    EXPECT_EQ(fs_files::read_cached_object_file(root(), ref, 5, 1024),
              served ? std::optional<Bytes>("other") : std::nullopt);
    stdfs::remove_all(aside);
}

// A get handed off as the binding does it (BlobStore::get_then, its work
// started on the runtime): the outcome its sink received, or nullopt when the
// sink was dropped undelivered.
// `on_pool`, when given, learns whether the outcome came from a thread of
// the blocking pool.
std::optional<Result<BlobBody>> handed_get(BlobStore& store, std::string key, bool* on_pool = nullptr,
                                           std::shared_ptr<const GuessedBody> guess = nullptr) {
    struct Into final : Sink<BlobBody> {
        std::promise<std::optional<Result<BlobBody>>> promise;
        bool delivered = false;
        bool* on_pool = nullptr;
        ~Into() override {
            if (!delivered) promise.set_value(std::nullopt);
        }
        void deliver(Result<BlobBody> outcome) override {
            delivered = true;
            if (on_pool) *on_pool = Runtime::shared().blocking_pool().get_executor().running_in_this_thread();
            promise.set_value(std::move(outcome));
        }
    };
    auto sink = std::make_unique<Into>();
    sink->on_pool = on_pool;
    auto future = sink->promise.get_future();
    auto work = guess ? store.get_then_guessed(std::move(key), std::move(sink), std::move(guess))
                      : store.get_then(std::move(key), std::move(sink));
    if (work)
        asio::co_spawn(Runtime::shared().executor(), std::move(*work), asio::detached);
    return future.get();
}

// Handed off, a get gives what the awaited get gives, whichever road its body
// takes (read from the caches by the runtime worker, or by the blocking pool),
// and is observed once.
TEST_F(FsBlobTest, HandedGetsAnswerAsAwaitedGetsDo) {
    ASSERT_TRUE(store_->hands_gets_off());
    TempDir outside;
    write_file(outside.path() / "file", "outside");
    const Bytes large((2 << 20) + 1, 'L');  // beyond what a runtime worker ever reads itself
    ASSERT_TRUE(run_shared(store_->put("small", "hello", {})));
    ASSERT_TRUE(run_shared(store_->put("empty", "", {})));
    ASSERT_TRUE(run_shared(store_->put("large", large, {})));
    ASSERT_TRUE(run_shared(store_->put("gone", "x", {})));
    stdfs::remove(root() / data_ref("gone"));
    ASSERT_TRUE(run_shared(store_->put("linked", "x", {})));
    stdfs::remove(root() / data_ref("linked"));
    stdfs::create_symlink(outside.path() / "file", root() / data_ref("linked"));

    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    const std::vector<std::string> keys = {"small", "empty", "large", "absent", "gone", "linked", "",
                                           std::string(1025, 'k')};
    for (const auto& key : keys) {
        SCOPED_TRACE(key.substr(0, 10));
        auto awaited = run_shared(store_->get(key));
        auto handed = handed_get(*store_, key);
        ASSERT_TRUE(handed) << "dropped undelivered";
        ASSERT_EQ(handed->has_value(), awaited.has_value());
        if (!awaited) {
            EXPECT_EQ(handed->error(), awaited.error());
            continue;
        }
        ASSERT_EQ(**handed == nullptr, *awaited == nullptr);
        if (*awaited) {
            EXPECT_EQ(***handed, **awaited);
        }
    }
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"primitive", "blob"}, {"op", "get"}}), 2.0 * keys.size());
    // A handed get's span closes when the last step holding it lets go, just
    // after its outcome went on: wait for all of them.
    wait_until([&] { return rec->spans().size() >= 2 * keys.size(); }, std::chrono::seconds(30));
    const auto spans = rec->spans();
    ASSERT_EQ(spans.size(), 2 * keys.size());
    // Each key's two spans (awaited, handed) carry the same findings.
    const std::vector<std::tuple<std::string, obs::FieldValue, obs::FieldValue>> expected = {
        {"small", obs::FieldValue(true), obs::FieldValue(std::uint64_t{5})},
        {"large", obs::FieldValue(true), obs::FieldValue(static_cast<std::uint64_t>(large.size()))},
        {"gone", obs::FieldValue(false), obs::FieldValue{}},
    };
    for (const auto& [key, hit, size] : expected) {
        SCOPED_TRACE(key);
        int seen = 0;
        for (const auto& span : spans) {
            if (*span.field("blob.key_hash") != obs::FieldValue(short_hash(key))) continue;
            ++seen;
            EXPECT_EQ(*span.field("blob.hit"), hit);
            EXPECT_EQ(*span.field("blob.size_bytes"), size);
            EXPECT_EQ(*span.field("outcome"), obs::FieldValue(std::string("ok")));
        }
        EXPECT_EQ(seen, 2);
    }
}

// A large body in the kernel's caches is read by the runtime worker when its
// get is the only call in flight (a hop to the blocking pool would cost it
// more than the copy costs anyone), never beyond the size a worker reads.
TEST_F(FsBlobTest, ALoneGetReadsALargeCachedBodyOnTheRuntimeWorker) {
    if (!kernel_has_cached_lookups()) GTEST_SKIP() << "the kernel cannot serve lookups from its caches alone";
    if (!serves_nowait_reads(root())) GTEST_SKIP() << "this file system refuses no-wait reads";
    const Bytes medium(1 << 20, 'M');
    const Bytes huge((2 << 20) + 1, 'H');
    ASSERT_TRUE(run_shared(store_->put("medium", medium, {})));
    ASSERT_TRUE(run_shared(store_->put("huge", huge, {})));
    // Another call of the process's in flight at that instant sends the read
    // to the pool: a few tries find it alone.
    bool on_pool = true;
    for (int attempt = 0; attempt < 20 && on_pool; ++attempt) {
        auto got = handed_get(*store_, "medium", &on_pool);
        ASSERT_TRUE(got && *got && **got);
        EXPECT_EQ(***got, medium);
    }
    EXPECT_FALSE(on_pool) << "read on the blocking pool every time";
    auto got = handed_get(*store_, "huge", &on_pool);
    ASSERT_TRUE(got && *got && **got);
    EXPECT_EQ(***got, huge);
    EXPECT_TRUE(on_pool);
}

// A handed get answers from the row as it is now, whatever this store saw
// of the key before. Another process's store (same root, same table) changes
// the row behind this one's back each time.
TEST_F(FsBlobTest, AHandedGetAnswersFromTheRowAsItIsNow) {
    auto other = make_fs_blob(ns_, "secret", root().string());
    auto expect_handed = [&](const std::optional<Bytes>& want) {
        auto got = handed_get(*store_, "k");
        ASSERT_TRUE(got && *got) << "dropped undelivered, or failed";
        if (!want) {
            EXPECT_EQ(**got, nullptr);
        } else {
            ASSERT_NE(**got, nullptr);
            EXPECT_EQ(***got, *want);
        }
    };
    const Bytes first(300 << 10, '1'), second(300 << 10, '2'), third(5, '3');
    ASSERT_TRUE(run_shared(store_->put("k", first, {})));
    const std::string first_ref = data_ref("k");
    expect_handed(first);
    // Replaced elsewhere: the first file stays (touched), readable, and stale.
    ASSERT_TRUE(run_shared(other->put("k", second, {})));
    ASSERT_TRUE(stdfs::exists(root() / first_ref));
    expect_handed(second);
    expect_handed(second);
    // Deleted elsewhere, then put again.
    ASSERT_TRUE(run_shared(other->del("k")));
    expect_handed(std::nullopt);
    ASSERT_TRUE(run_shared(other->put("k", third, {})));
    expect_handed(third);
    // The row names an older file again, one that still exists, with its length.
    set_data_ref("k", first_ref);
    shared_blob_db()->db.exec("UPDATE kelto_fs_blobs SET size = " + std::to_string(first.size()) + " WHERE key = '" +
                              ns_ + ":k'");
    expect_handed(first);
}

// A caller about to get a large object alone may read the file its row named
// when this store last saw it; the get then tells it whether that held.
TEST_F(FsBlobTest, AGuessedBodyIsUsedOnlyWhileTheRowNamesItsFile) {
    if (!kernel_has_cached_lookups()) GTEST_SKIP() << "the kernel cannot serve lookups from its caches alone";
    const Bytes first(300 << 10, 'a'), second(300 << 10, 'b');
    ASSERT_TRUE(run_shared(store_->put("k", first, {})));
    EXPECT_EQ(store_->guess_body("never-seen", 0), nullptr);
    EXPECT_EQ(store_->guess_body("k", (300 << 10) + 1), nullptr);  // smaller than the caller wants
    auto guess = store_->guess_body("k", 256 << 10);
    ASSERT_NE(guess, nullptr);
    ASSERT_EQ(guess->size(), first.size());
    Bytes read(guess->size(), '\0');
    ASSERT_TRUE(guess->read_into(read.data()));
    EXPECT_EQ(read, first);

    auto got = handed_get(*store_, "k", nullptr, guess);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, BlobStore::guessed_body());  // the row names the guessed file: nothing read again

    auto other = make_fs_blob(ns_, "secret", root().string());
    ASSERT_TRUE(run_shared(other->put("k", second, {})));
    got = handed_get(*store_, "k", nullptr, guess);  // the old guess, still readable on disk
    ASSERT_TRUE(got && *got && **got);
    EXPECT_NE(**got, BlobStore::guessed_body());
    EXPECT_EQ(***got, second);
    ASSERT_TRUE(run_shared(other->del("k")));
    got = handed_get(*store_, "k", nullptr, guess);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, nullptr);

    // A file that is not the size it had when opened is refused, not read short.
    ASSERT_TRUE(run_shared(store_->put("t", first, {})));
    auto truncated = store_->guess_body("t", 0);
    ASSERT_NE(truncated, nullptr);
    stdfs::resize_file(root() / data_ref("t"), 1000);
    const Status short_read = truncated->read_into(read.data());
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().message(), "blob filesystem error");
}

// A body file whose length is no longer the one its row records (changed
// behind the store) is an error on every road a get takes, never a body:
// awaited, handed off (read from the caches or on the blocking pool), or
// guessed by a caller that opened the file before it changed.
TEST_F(FsBlobTest, AFileOfAnotherLengthThanItsRowIsAnErrorNeverABody) {
    struct Change {
        const char* name;
        std::function<std::uintmax_t(std::uintmax_t)> length;  // the file's new length, from its old
    };
    const std::vector<Change> changes = {
        {"truncated to half", [](std::uintmax_t n) { return n / 2; }},
        {"emptied", [](std::uintmax_t) { return std::uintmax_t{0}; }},
        {"grown by half", [](std::uintmax_t n) { return n + n / 2; }},
    };
    // 1000 bytes: read from the caches where they can serve it; 300 KiB:
    // beyond what a worker reads among other calls, and large enough to guess.
    for (const std::size_t size : {std::size_t{1000}, std::size_t{300} << 10}) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(change.name) + ", " + std::to_string(size) + " bytes");
            ASSERT_TRUE(run_shared(store_->put("k", Bytes(size, 'b'), {})));
            const stdfs::path file = root() / data_ref("k");
            auto guess = store_->guess_body("k", 0);  // opened before the change, where caches allow
            const auto changed = change.length(size);
            stdfs::resize_file(file, changed);
            // The head still reports the row.
            auto info = run_shared(store_->head("k"));
            ASSERT_TRUE(info && *info);
            EXPECT_EQ((*info)->size, size);

            auto expect_refused = [&](const Result<BlobBody>& got, const char* road, bool names_file) {
                SCOPED_TRACE(road);
                ASSERT_FALSE(got) << "a body of " << (*got ? (*got)->size() : 0) << " bytes";
                EXPECT_EQ(got.error().display(), "backend error: blob filesystem error");
                EXPECT_FALSE(got.error().retryable());
                if (!names_file) return;
                ASSERT_NE(got.error().source(), nullptr);
                const std::string source = got.error().source()->describe();
                EXPECT_NE(source.find(file.string()), std::string::npos) << source;
                EXPECT_NE(source.find(" " + std::to_string(changed) + " bytes"), std::string::npos) << source;
                EXPECT_NE(source.find(std::to_string(size)), std::string::npos) << source;
            };
            expect_refused(run_shared(store_->get("k")), "awaited", true);
            auto handed = handed_get(*store_, "k");
            ASSERT_TRUE(handed) << "dropped undelivered";
            expect_refused(*handed, "handed", true);
            if (guess) {
                auto got = handed_get(*store_, "k", nullptr, guess);
                ASSERT_TRUE(got) << "dropped undelivered";
                if (got->has_value() && **got == BlobStore::guessed_body()) {
                    // The row names the guessed file: the caller's own read decides.
                    Bytes read(guess->size(), '\0');
                    const Status st = guess->read_into(read.data());
                    ASSERT_FALSE(st) << "a guessed body of the old length was read whole";
                    expect_refused(Result<BlobBody>(st.error()), "guessed, read by the caller", true);
                } else {
                    expect_refused(*got, "guessed", true);
                }
            }
            ASSERT_TRUE(run_shared(store_->del("k")));
        }
    }
}

// A file system that refuses no-wait reads (any error but "would wait")
// has the body read plainly: never an error, never a short body.
TEST_F(FsBlobTest, BodiesAreReadWhereNoWaitReadsAreRefused) {
    if (!kernel_has_cached_lookups()) GTEST_SKIP() << "the kernel cannot serve lookups from its caches alone";
    struct Refusal {
        int err;
        ~Refusal() { g_refuse_nowait_reads = 0; }
    };
    for (const int err : {EOPNOTSUPP, EINVAL, ENOSYS, EIO}) {
        SCOPED_TRACE(err);
        Bytes body(300 << 10, static_cast<char>('a' + err % 26));
        body[static_cast<std::size_t>(err)] = 'z';
        ASSERT_TRUE(run_shared(store_->put("k", body, {})));
        const Refusal refusal{err};
        g_refuse_nowait_reads = err;
        auto guess = store_->guess_body("k", 256 << 10);
        ASSERT_NE(guess, nullptr);
        Bytes read(guess->size(), '\0');
        const Status st = guess->read_into(read.data());
        ASSERT_TRUE(st) << st.error().display();
        EXPECT_EQ(read, body);
        auto got = handed_get(*store_, "k");
        ASSERT_TRUE(got && *got && **got);
        EXPECT_EQ(***got, body);
        EXPECT_EQ(this->body("k"), body);
    }
}

// The entity tag of a large body is its hash whether the put hashed it on a
// second thread (alone) or with its write (among many puts).
TEST_F(FsBlobTest, LargeBodiesHaveTheirHashAsEntityTagAloneOrInACrowd) {
    auto body_of = [](int i) {
        Bytes body(256 << 10, static_cast<char>('a' + i));
        body[static_cast<std::size_t>(i)] = 'z';
        return body;
    };
    ASSERT_TRUE(run_shared(store_->put("alone", body_of(0), {})));
    std::vector<std::thread> writers;
    for (int i = 1; i <= 12; ++i)
        writers.emplace_back([&, i] { EXPECT_TRUE(run_shared(store_->put("crowd/" + std::to_string(i), body_of(i), {}))); });
    for (auto& w : writers) w.join();
    for (int i = 0; i <= 12; ++i) {
        const std::string key = i == 0 ? "alone" : "crowd/" + std::to_string(i);
        SCOPED_TRACE(key);
        auto info = run_shared(store_->head(key));
        ASSERT_TRUE(info && *info);
        EXPECT_EQ((*info)->etag, sha256_hex(body_of(i)));
        auto got = run_shared(store_->get(key));
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, body_of(i));
    }
}

TEST_F(FsBlobTest, RootThatCannotBeCreatedFailsStartUp) {
    write_file(root() / "plain-file", "x");
    auto store = run_shared(FsBlob::create(shared_blob_db()->pool, ns_, std::nullopt, "/api/files",
                                           (root() / "plain-file" / "blobs").string()));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), Error::config("could not create blob root directory: Not a directory"));
}

TEST_F(FsBlobTest, SpansNameTheFilesystemStore) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    ASSERT_TRUE(run_shared(store_->put("k", "v", {})));
    ASSERT_TRUE(run_shared(store_->get("k")));
    ASSERT_TRUE(sweep());  // the sweep records nothing
    auto spans = rec->spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].target, "keltolib::blob::fs");
    EXPECT_EQ(spans[1].name, "kelto.blob.get");
    EXPECT_EQ(*spans[1].field("blob.hit"), obs::FieldValue(true));
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"primitive", "blob"}}), 2.0);
}

}  // namespace
}  // namespace kelto::test
