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
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The stored text of a counter: valid UTF-8, white space around it ignored, an
// optional sign and ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_counter(std::string_view text) noexcept {
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = decode_utf8(text, i, cp);
        if (n == 0) return std::nullopt;
        if (!is_white_space(cp)) {
            if (begin == text.size()) begin = i;
            end = i + n;
        }
        i += n;
    }
    if (begin >= end) return std::nullopt;
    std::string_view t = text.substr(begin, end - begin);

    bool negative = false;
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
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
}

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

Result<std::optional<Bytes>> MemoryKv::get_now(const std::string& key) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    std::shared_ptr<const Bytes> found;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(stored);
        if (it != entries_.end()) {
            if (live(it->second, now)) found = it->second.value;
            else entries_.erase(it);
        }
    }
    return copy_out(found);
}

Result<std::vector<std::optional<Bytes>>> MemoryKv::mget_now(const std::vector<std::string>& keys) {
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
            auto it = entries_.find(stored[i]);
            if (it != entries_.end() && live(it->second, now)) found[i] = it->second.value;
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
    auto it = entries_.find(stored);
    bool is_live = it != entries_.end() && live(it->second, now);
    bool write = mode == KvSetMode::Upsert || (mode == KvSetMode::IfNotExists && !is_live) ||
                 (mode == KvSetMode::IfExists && is_live);
    if (!write) return false;
    if (it != entries_.end()) it->second = std::move(fresh);
    else entries_.emplace(std::move(stored), std::move(fresh));
    return true;
}

Result<bool> MemoryKv::del_now(const std::string& key) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(stored);
    if (it == entries_.end()) return false;
    bool was_live = live(it->second, now);
    entries_.erase(it);
    return was_live;
}

Result<bool> MemoryKv::exists_now(const std::string& key) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(stored);
    if (it == entries_.end()) return false;
    if (live(it->second, now)) return true;
    entries_.erase(it);
    return false;
}

Result<std::int64_t> MemoryKv::incr_now(const std::string& key, std::int64_t by) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(stored);
    if (it == entries_.end() || !live(it->second, now)) {
        Entry fresh{std::make_shared<const Bytes>(std::to_string(by)), std::nullopt};
        if (it != entries_.end()) it->second = std::move(fresh);
        else entries_.emplace(std::move(stored), std::move(fresh));
        return by;
    }
    auto current = parse_counter(*it->second.value);
    if (!current) return kv::not_an_integer();
    std::int64_t sum;
    if (__builtin_add_overflow(*current, by, &sum)) return kv::counter_overflow();
    it->second.value = std::make_shared<const Bytes>(std::to_string(sum));
    return sum;
}

Result<bool> MemoryKv::expire_now(const std::string& key, Duration ttl) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    auto secs = kv::ttl_seconds(ttl);
    if (!secs) return std::move(secs).error();
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(stored);
    if (it == entries_.end() || !live(it->second, now)) return false;
    it->second.expires_at = saturating_add(now, Duration::seconds(*secs));
    return true;
}

Result<bool> MemoryKv::cas_now(const std::string& key, std::optional<Bytes> old_value, Bytes new_value) {
    if (auto bad = kv::check_key(ns_, key)) return *bad;
    if (auto bad = kv::check_value(new_value)) return *bad;
    std::string stored = namespaced_key(ns_, key);
    Instant now = clock_();
    auto fresh = std::make_shared<const Bytes>(std::move(new_value));
    std::lock_guard lock(mutex_);
    auto it = entries_.find(stored);
    bool is_live = it != entries_.end() && live(it->second, now);
    bool write = old_value ? (is_live && *it->second.value == *old_value) : !is_live;
    if (!write) return false;
    if (it != entries_.end()) it->second = Entry{std::move(fresh), std::nullopt};
    else entries_.emplace(std::move(stored), Entry{std::move(fresh), std::nullopt});
    return true;
}

ScanPage MemoryKv::scan_now(const std::string& prefix, const std::optional<std::string>& cursor, std::uint32_t limit) {
    const std::size_t page = kv::clamp_scan_limit(limit);
    const std::string stored_prefix = namespaced_key(ns_, prefix);
    Instant now = clock_();
    std::vector<std::string> matches;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [stored, entry] : entries_) {
            if (!live(entry, now)) continue;
            if (!std::string_view(stored).starts_with(stored_prefix)) continue;
            // std::string compares bytes as unsigned char: the byte order keys are kept in.
            if (cursor && !(stored > *cursor)) continue;
            matches.push_back(stored);
        }
    }
    // The keys were copied under the lock, so sorting outside it still pages one consistent state.
    if (matches.size() > page) {
        std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(page), matches.end());
        matches.resize(page);
    } else {
        std::sort(matches.begin(), matches.end());
    }
    ScanPage out;
    if (matches.size() == page) out.cursor = matches.back();
    out.keys.reserve(matches.size());
    for (const auto& stored : matches) out.keys.push_back(kv::strip_key(ns_, stored));
    return out;
}

void MemoryKv::sweep_now() {
    Instant now = clock_();
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& kv) { return !live(kv.second, now); });
}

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

asio::awaitable<Status> MemoryKv::maintain() {
    sweep_now();
    co_return ok();
}

}  // namespace kelto
