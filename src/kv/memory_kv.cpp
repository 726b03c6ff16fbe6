/*
 * Implements an in-process key-value store: an ordered map of namespaced keys to entries, plus a
 * second index of views into those map keys for point lookups, both guarded by one mutex. Each
 * public coroutine runs its *_now counterpart, which validates with kv_rules before locking, reads
 * the clock once and treats an entry past its expiry as absent. Expired entries are removed lazily
 * by get, exists and del, and by maintain's sweep, which works in bounded slices and drops the
 * lock between them. Values are shared immutable buffers, so readers copy them out after
 * unlocking.
 */
#include "kv/memory_kv.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/decimal.hpp"
#include "common/keys.hpp"
#include "kv/kv_rules.hpp"

namespace kelto {

namespace {

// The default clock is monotonic, so expiry does not move when the wall clock is changed.
MemoryKv::Instant steady_now() { return std::chrono::steady_clock::now(); }

// Decodes one UTF-8 sequence at `i`; returns its length or 0 when malformed
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    char32_t min;
    // The lead byte fixes the length and its payload bits: 110xxxxx two bytes, 1110xxxx three,
    // 11110xxx four; a stray continuation byte or 0xF8 and above is malformed.
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte must be 10xxxxxx and contributes six more bits.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below the two-byte minimum 0x80, so
    // it fails.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept {
    // Covers tab through carriage return, space, NEL, no-break space and the other Unicode space
    // separators, so a counter padded with any of them still parses.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The stored text of a counter: valid UTF-8, white space around it ignored, an
// optional sign and ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_counter(std::string_view text) noexcept {
    // begin starts past the end and end at 0, so text that is empty or only white space leaves
    // begin >= end and fails.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = decode_utf8(text, i, cp);
        // One malformed byte anywhere, even in trailing padding, rejects the whole value.
        if (n == 0) return std::nullopt;
        if (!is_white_space(cp)) {
            // begin marks the first non-space code point and end follows the last, so white space
            // between digits stays inside t and reaches the digit parse.
            if (begin == text.size()) begin = i;
            end = i + n;
        }
        i += n;
    }
    if (begin >= end) return std::nullopt;
    std::string_view t = text.substr(begin, end - begin);

    bool negative = false;
    // Only one leading sign is taken off; whatever follows goes to the digit parse as is.
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // The magnitude in unsigned: -2^63 is in range although 2^63 is not.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::uint64_t{INT64_MAX};
    auto parsed = parse_decimal_digits(t, limit);
    if (!parsed) return std::nullopt;
    const std::uint64_t magnitude = *parsed;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // Negating 2^63 as an int64 would overflow, so that magnitude maps straight to the minimum:
    // "-9223372036854775808" yields INT64_MIN.
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
}

// A null pointer means no live value; otherwise the shared bytes are copied into the result.
std::optional<Bytes> copy_out(const std::shared_ptr<const Bytes>& v) {
    if (!v) return std::nullopt;
    return *v;
}

}  // namespace

MemoryKv::MemoryKv(std::string ns) : MemoryKv(std::move(ns), steady_now) {}

MemoryKv::MemoryKv(std::string ns, Clock clock) : ns_(std::move(ns)), clock_(std::move(clock)) {}

std::size_t MemoryKv::entry_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// scan_visits_ counts every prefixed entry a scan stepped over, live or expired, summed across all
// scans.
std::uint64_t MemoryKv::scan_visits() const {
    std::lock_guard lock(mutex_);
    return scan_visits_;
}

// Goes through index_ and follows its stored iterator into entries_; the entry is returned whether
// expired or not, null only when absent.
MemoryKv::Entry* MemoryKv::find(const std::string& stored) {
    auto it = index_.find(stored);
    return it == index_.end() ? nullptr : &it->second->second;
}

// The node is placed in entries_ first so that index_ can hold a view of the node's own key, which
// stays valid while the node stays in the map.
void MemoryKv::insert(std::string stored, Entry entry) {
    auto it = entries_.emplace(std::move(stored), std::move(entry)).first;
    index_.emplace(std::string_view(it->first), it);
}

// index_ is erased before the node leaves entries_, so no view outlives its key; an absent key
// yields an empty handle. Callers keep the handle alive past the lock so the value is freed
// unlocked.
MemoryKv::Ordered::node_type MemoryKv::extract(const std::string& stored) {
    auto at = index_.find(stored);
    if (at == index_.end()) return {};
    auto it = at->second;
    index_.erase(at);
    return entries_.extract(it);
}

Result<std::optional<Bytes>> MemoryKv::get_now(const std::string& key) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    std::shared_ptr<const Bytes> found;
    // Declared outside the locked block so an expired entry removed here is destroyed only after
    // the mutex is released.
    Ordered::node_type expired;
    {
        std::lock_guard lock(mutex_);
        if (Entry* e = find(stored)) {
            // Only the shared pointer is taken under the lock; the byte copy happens in copy_out
            // after unlocking.
            if (live(*e, now)) found = e->value;
            else expired = extract(stored);
        }
    }
    return copy_out(found);
}

Result<std::vector<std::optional<Bytes>>> MemoryKv::mget_now(const std::vector<std::string>& keys) {
    // An empty list returns at once, without validation or reading the clock.
    if (keys.empty()) return std::vector<std::optional<Bytes>>{};
    if (auto bad = kv::check_keys(ns_, keys)) return *bad;
    std::vector<std::string> stored;
    stored.reserve(keys.size());
    for (const auto& k : keys) stored.push_back(namespaced_key(ns_, k));
    Instant now = clock_();
    std::vector<std::shared_ptr<const Bytes>> found(keys.size());
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const Entry* e = find(stored[i]);
            // Unlike get, expired entries seen here are left in place for a later get, exists, del
            // or sweep to remove.
            if (e && live(*e, now)) found[i] = e->value;
        }
    }
    std::vector<std::optional<Bytes>> out;
    out.reserve(found.size());
    for (const auto& v : found) out.push_back(copy_out(v));
    return out;
}

Result<bool> MemoryKv::set_now(const std::string& key, Bytes value, std::optional<Duration> ttl, KvSetMode mode) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    if (auto bad = kv::check_value(value)) return *bad;
    std::optional<std::uint64_t> secs;
    if (ttl) {
        auto s = kv::ttl_seconds(*ttl);
        if (!s) return std::move(s).error();
        secs = *s;
    }
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    Entry fresh{std::make_shared<const Bytes>(std::move(value)), std::nullopt};
    if (secs) fresh.expires_at = saturating_add(now, Duration::seconds(*secs));

    std::lock_guard lock(mutex_);
    Entry* e = find(stored);
    // An expired entry counts as absent, so IfNotExists overwrites it and IfExists refuses it.
    bool is_live = e && live(*e, now);
    bool write = mode == KvSetMode::Upsert || (mode == KvSetMode::IfNotExists && !is_live) ||
                 (mode == KvSetMode::IfExists && is_live);
    if (!write) return false;
    // Assigning in place keeps the index view valid; a set without ttl clears any old expiry,
    // since fresh carries none.
    if (e) *e = std::move(fresh);
    else insert(std::move(stored), std::move(fresh));
    return true;
}

Result<bool> MemoryKv::del_now(const std::string& key) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    // Declared before the lock guard, so it is destroyed after the guard has released the mutex.
    Ordered::node_type removed;
    std::lock_guard lock(mutex_);
    removed = extract(stored);
    // An expired entry is removed all the same but reports false, as if it had not been there.
    return !removed.empty() && live(removed.mapped(), now);
}

Result<bool> MemoryKv::exists_now(const std::string& key) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    Ordered::node_type expired;
    std::lock_guard lock(mutex_);
    Entry* e = find(stored);
    if (!e) return false;
    if (live(*e, now)) return true;
    // The expired entry is removed now, while it is already found.
    expired = extract(stored);
    return false;
}

Result<std::int64_t> MemoryKv::incr_now(const std::string& key, std::int64_t by) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    std::lock_guard lock(mutex_);
    Entry* e = find(stored);
    // A missing or expired key starts from 0 and keeps no expiry: incr by 5 on an expired key
    // stores "5" and returns 5.
    if (!e || !live(*e, now)) {
        Entry fresh{std::make_shared<const Bytes>(std::to_string(by)), std::nullopt};
        if (e) *e = std::move(fresh);
        else insert(std::move(stored), std::move(fresh));
        return by;
    }
    // White space around the digits is accepted; text that fails parse_counter, including invalid
    // UTF-8, is not an integer.
    auto current = parse_counter(*e->value);
    if (!current) return kv::not_an_integer();
    std::int64_t sum;
    // On overflow the stored value is left unchanged.
    if (__builtin_add_overflow(*current, by, &sum)) return kv::counter_overflow();
    // A live key keeps its expiry; only the value is replaced.
    e->value = std::make_shared<const Bytes>(std::to_string(sum));
    return sum;
}

Result<bool> MemoryKv::expire_now(const std::string& key, Duration ttl) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    auto secs = kv::ttl_seconds(ttl);
    if (!secs) return std::move(secs).error();
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    std::lock_guard lock(mutex_);
    Entry* e = find(stored);
    // Only a live key gets a new expiry; a missing or expired one reports false and is not
    // created.
    if (!e || !live(*e, now)) return false;
    e->expires_at = saturating_add(now, Duration::seconds(*secs));
    return true;
}

Result<bool> MemoryKv::cas_now(const std::string& key, std::optional<Bytes> old_value, Bytes new_value) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    if (auto bad = kv::check_value(new_value)) return *bad;
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    auto fresh = std::make_shared<const Bytes>(std::move(new_value));
    std::lock_guard lock(mutex_);
    Entry* e = find(stored);
    bool is_live = e && live(*e, now);
    // With an old value the live entry must hold exactly those bytes; without one the write
    // happens only when the key is absent or expired.
    bool write = old_value ? (is_live && *e->value == *old_value) : !is_live;
    if (!write) return false;
    // A successful swap drops any expiry the entry had.
    if (e) *e = Entry{std::move(fresh), std::nullopt};
    else insert(std::move(stored), Entry{std::move(fresh), std::nullopt});
    return true;
}

ScanPage MemoryKv::scan_now(const std::string& prefix, const std::optional<std::string>& cursor, std::uint32_t limit) {
    const std::size_t page = kv::clamp_scan_limit(limit);
    const std::string stored_prefix = namespaced_key(ns_, prefix);
    Instant now = clock_();
    std::vector<std::string> matches;
    matches.reserve(std::min<std::size_t>(page, 1024));
    {
        std::lock_guard lock(mutex_);
        // The first key at or after the prefix, or after the cursor when that comes later.
        auto it = entries_.lower_bound(stored_prefix);
        // The cursor wins when it is at or past the first prefixed key: prefix "a" with cursor
        // "ab" starts at the first key after "ab", while a cursor sorting before the prefix is
        // ignored.
        if (cursor && (it == entries_.end() || !(*cursor < it->first))) it = entries_.upper_bound(*cursor);
        for (; it != entries_.end() && matches.size() < page; ++it) {
            // Keys sharing the prefix sit together in the ordered map, so the first key without it
            // ends the scan.
            if (!std::string_view(it->first).starts_with(stored_prefix)) break;
            ++scan_visits_;
            // Expired entries are skipped without filling the page, so one call may visit more
            // entries than the limit.
            if (live(it->second, now)) matches.push_back(it->first);
        }
    }
    ScanPage out;
    // A cursor comes only with a full page; a page ending exactly on the last match still gets
    // one, and the next call returns an empty page without a cursor.
    if (matches.size() == page) out.cursor = matches.back();
    out.keys.reserve(matches.size());
    for (const auto& stored : matches) out.keys.push_back(kv::strip_key(ns_, stored));
    return out;
}

// Visits at most slices_.size() entries starting at `from`, extracting expired ones into
// `removed`; returns the key to resume at, or nullopt once the map's end is reached.
std::optional<std::string> MemoryKv::sweep_slice(const std::optional<std::string>& from, Instant now,
                                                 std::vector<Ordered::node_type>& removed) {
    auto it = from ? entries_.lower_bound(*from) : entries_.begin();
    for (std::size_t seen = 0; it != entries_.end() && seen < slices_.size(); ++seen) {
        // The iterator is advanced before extracting, so it never points at a removed node.
        auto here = it++;
        if (live(here->second, now)) continue;
        index_.erase(std::string_view(here->first));
        removed.push_back(entries_.extract(here));
    }
    if (it == entries_.end()) return std::nullopt;
    // The resume key is copied because the next slice runs after the lock was dropped and restarts
    // with lower_bound; keys inserted before it meanwhile wait for the next sweep.
    return it->first;
}

void MemoryKv::sweep_now() {
    // One instant serves the whole sweep: entries expiring while it runs are left for the next
    // one.
    const Instant now = clock_();
    std::optional<std::string> from;
    for (;;) {
        std::vector<Ordered::node_type> removed;
        {
            std::lock_guard lock(mutex_);
            from = sweep_slice(from, now, removed);
        }
        removed.clear();  // values are freed without the lock
        if (!from) return;
        // Called with mutex_ unlocked, between slices, so other operations can take the lock
        // before the next slice begins.
        slices_.pause(mutex_);
    }
}

// Each coroutine finishes its *_now call without suspending, so its result is ready on first
// resume.
asio::awaitable<Result<std::optional<Bytes>>> MemoryKv::get(std::string key) { co_return get_now(key); }

asio::awaitable<Result<std::vector<std::optional<Bytes>>>> MemoryKv::mget(std::vector<std::string> keys) {
    co_return mget_now(keys);
}

asio::awaitable<Result<bool>> MemoryKv::set(std::string key, Bytes value, std::optional<Duration> ttl,
                                            KvSetMode mode) {
    co_return set_now(key, std::move(value), ttl, mode);
}

asio::awaitable<Result<bool>> MemoryKv::del(std::string key) { co_return del_now(key); }

asio::awaitable<Result<bool>> MemoryKv::exists(std::string key) { co_return exists_now(key); }

asio::awaitable<Result<std::int64_t>> MemoryKv::incr(std::string key, std::int64_t by) {
    co_return incr_now(key, by);
}

asio::awaitable<Result<bool>> MemoryKv::expire(std::string key, Duration ttl) { co_return expire_now(key, ttl); }

asio::awaitable<Result<bool>> MemoryKv::cas(std::string key, std::optional<Bytes> old_value, Bytes new_value) {
    co_return cas_now(key, std::move(old_value), std::move(new_value));
}

asio::awaitable<Result<ScanPage>> MemoryKv::scan(std::string prefix, std::optional<std::string> cursor,
                                                 std::uint32_t limit) {
    co_return scan_now(prefix, cursor, limit);
}

// Sweeps the whole map once, in slices, and always reports success.
asio::awaitable<Status> MemoryKv::maintain() {
    sweep_now();
    co_return ok();
}

}  // namespace kelto
