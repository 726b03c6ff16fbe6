// Blob storage: named objects (body, content type, entity tag, user metadata)
// and presigned links to them. Three implementations (PostgreSQL, filesystem,
// memory) share the records and rules declared here and in blob_rules.hpp.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/sink.hpp"

namespace kelto {

// Bodies are byte strings held in std::string (NUL bytes included).
using Bytes = std::string;
// A body as get hands it out: immutable and shared, so a store that keeps
// bodies in memory can return one without copying it.
using BlobBody = std::shared_ptr<const Bytes>;

// What every implementation's state begins with; the presign operations read
// nothing else. Immutable after construction, so safe to share across threads.
struct BlobCommon {
    std::string ns;                               // configured namespace; may be empty
    std::string base_url;                         // prefix of presigned links, used verbatim
    std::optional<std::string> signing_secret;    // key of link signatures; absent when not configured
};

// User metadata; std::string compares as unsigned bytes, so iteration is byte order.
using Meta = std::map<std::string, std::string>;

struct PutOptions {
    std::optional<std::string> content_type;  // absent: "application/octet-stream"; "" is stored as ""
    Meta metadata;
    bool operator==(const PutOptions&) const = default;
};

struct BlobInfo {
    std::string key;  // as the caller knows it: without the namespace
    std::uint64_t size = 0;
    std::string content_type;
    std::string etag;  // lowercase hex SHA-256 of the body, no quotes
    std::chrono::system_clock::time_point last_modified{};
    Meta metadata;
    bool operator==(const BlobInfo&) const = default;
};

struct BlobListPage {
    std::vector<BlobInfo> items;        // ascending byte order of the stored key
    std::optional<std::string> cursor;  // stored key (with namespace) of the last selected object of a full page
    bool operator==(const BlobListPage&) const = default;
};

// The request method a presigned link is signed for.
enum class PresignMethod : std::uint8_t { Get = 0, Put = 1 };

// What a get of a key will most likely return, for a caller that reads it into
// memory of its own while the get runs (BlobStore::guess_body). Only a guess:
// the get itself says whether it holds (get_then_guessed).
class GuessedBody {
public:
    virtual ~GuessedBody() = default;
    // The body's size in bytes.
    virtual std::size_t size() const noexcept = 0;
    // Reads the body (size() bytes) into `into`; may wait for the disk.
    // Fails: storage errors.
    virtual Status read_into(char* into) const noexcept = 0;
};

// Every operation validates its arguments before touching storage and acts on
// one stored key atomically. Implementations are safe to call concurrently from
// any runtime thread through the one shared handle.
class BlobStore : public Backend {
public:
    Primitive primitive() const noexcept override { return Primitive::Blob; }

    // The header the presign operations read. Never changes after construction.
    virtual const BlobCommon& common() const noexcept = 0;

    // Stores (or replaces) the object. Fails: Invalid (empty key), Limit (key,
    // body, content type or metadata too large), storage errors.
    virtual asio::awaitable<Status> put(std::string key, Bytes data, PutOptions options) = 0;
    // The body, or a null handle when absent. Fails: key errors, storage errors.
    virtual asio::awaitable<Result<BlobBody>> get(std::string key) = 0;
    // Whether get_then answers a get without a coroutine of its caller's, so
    // that a caller who need not await should hand gets off. False by default.
    virtual bool hands_gets_off() const noexcept { return false; }
    // get() for a caller that does not await it: `sink` receives the outcome
    // once, from whichever thread has it. Returns the work to start on the
    // runtime for that, or nothing when work already under way answers it.
    // Any thread; never blocks. By default, get() itself.
    virtual std::optional<asio::awaitable<void>> get_then(std::string key, SinkPtr<BlobBody> sink) {
        return deliver_after(get(std::move(key)), std::move(sink));
    }
    // For a get about to start alone in the process: a guess at the body of
    // `key` of at least `min_size` bytes, which the caller may read into
    // memory of its own while the get runs, or null (no guess; the default).
    // Never waits. Any thread.
    virtual std::shared_ptr<const GuessedBody> guess_body(std::string_view key, std::size_t min_size) {
        (void)key;
        (void)min_size;
        return nullptr;
    }
    // get_then for a caller that reads `guess` (from guess_body for the same
    // key) itself: when the guess holds, `sink` receives guessed_body() in
    // place of the body, which is then the guess's. By default, get_then.
    virtual std::optional<asio::awaitable<void>> get_then_guessed(std::string key, SinkPtr<BlobBody> sink,
                                                                  std::shared_ptr<const GuessedBody> guess) {
        (void)guess;
        return get_then(std::move(key), std::move(sink));
    }
    // What get_then_guessed delivers when its guess held: told apart by
    // address, never read.
    static const BlobBody& guessed_body() noexcept;
    // The object's attributes (key as given), or nullopt. Fails: key errors, storage errors.
    virtual asio::awaitable<Result<std::optional<BlobInfo>>> head(std::string key) = 0;
    // True when an object was removed. Fails: key errors, storage errors.
    virtual asio::awaitable<Result<bool>> del(std::string key) = 0;
    // One page of objects under the prefix, after the cursor (a stored key).
    // The prefix is not checked. Fails: storage errors only.
    virtual asio::awaitable<Result<BlobListPage>> list(std::string prefix, std::optional<std::string> cursor,
                                                       std::uint32_t limit) = 0;

    // The presign operations are the same for every implementation: they run the
    // common code of presign.hpp on common(). They touch no storage.
    // Link for uploading up to max_bytes. Fails: key errors, Limit (max_bytes,
    // expiry), Config (no secret), Invalid (zero expiry or max_bytes).
    virtual asio::awaitable<Result<std::string>> presign_upload(std::string key, Duration expires,
                                                                std::uint64_t max_bytes);
    // Link for downloading. Fails: key errors, Config (no secret), Invalid/Limit (expiry).
    virtual asio::awaitable<Result<std::string>> presign_download(std::string key, Duration expires);
    // Whether the link parameters are genuine and unexpired. Fails: Config (no
    // secret), Invalid (method not GET/PUT); a bad link is false, not an error.
    virtual asio::awaitable<Result<bool>> verify_presign(std::string method, std::string key,
                                                         std::int64_t expires_epoch, std::uint64_t max_bytes,
                                                         std::string sig);
};

template <>
inline constexpr Primitive primitive_of<BlobStore> = Primitive::Blob;

}  // namespace kelto
