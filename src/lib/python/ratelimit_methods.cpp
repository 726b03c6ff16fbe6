// The rate-limit method of KeltoClient: one entry, running one RateLimiter
// check in its task (see method_table.hpp).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "lib/kelto.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_ref.hpp"
#include "lib/python/records.hpp"
#include "lib/python/seconds.hpp"
#include "ratelimit/rate_limiter.hpp"

namespace kelto::py {
namespace {

// --- the algo argument ---

// Decodes one UTF-8 sequence of text known to be valid (it came from a str).
char32_t next_code_point(const std::string& s, std::size_t& i) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    i += n;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Whether Python counts the character printable (not a control, format,
// private-use, unassigned or separator character other than the space).
// Needs the interpreter lock; false with an exception set is reported as -1.
int is_printable(char32_t cp) {
    if (cp >= 0x20 && cp < 0x7F) return 1;
    if (cp < 0xA0) return 0;
    PyRef ch = PyRef::steal(PyUnicode_FromOrdinal(static_cast<int>(cp)));
    if (!ch) return -1;
    PyRef verdict = PyRef::steal(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
    if (!verdict) return -1;
    return PyObject_IsTrue(verdict.get());
}

// The text as a double-quoted literal: quotes and backslashes escaped, \t \r
// \n \0 by name, other unprintable characters as \u{hex}. Needs the lock;
// nullopt with an exception set on failure.
std::optional<std::string> quoted_literal(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        const int printable = is_printable(cp);
        if (printable < 0) return std::nullopt;
        if (printable) {
            append_utf8(out, cp);
            continue;
        }
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
        out += hex;
    }
    out += '"';
    return out;
}

// The algorithm as named by the caller. An unknown name is kept (quoted for
// its message) and refused when the call is awaited, not at the call.
struct AlgoChoice {
    RateLimitAlgo algo = RateLimitAlgo::TokenBucket;  // None or omitted: the token bucket
    std::optional<std::string> unknown;              // the quoted literal of any other text
};

struct Algo {
    using type = AlgoChoice;
    static bool from(PyObject* o, type& out) {
        std::optional<std::string> name;
        if (!to_optional_text(o, name)) return false;
        out = AlgoChoice{};
        if (!name) return true;
        if (auto known = rate_limit_algo_from_name(*name)) {
            out.algo = *known;
            return true;
        }
        out.unknown = quoted_literal(*name);
        return out.unknown.has_value();
    }
};

// --- the operation (where the call runs: inline or on the runtime) ---

FailOpen override_of(std::optional<bool> fail_open) {
    if (!fail_open) return FailOpen::InstanceDefault;
    return *fail_open ? FailOpen::Allow : FailOpen::Deny;
}

asio::awaitable<Result<Decision>> check_op(std::shared_ptr<RateLimiter> limiter, std::string bucket,
                                           std::string key, std::uint32_t max, double per_seconds,
                                           std::optional<bool> fail_open, AlgoChoice algo) {
    // The algorithm first, then the period: neither touches the limiter's state.
    if (algo.unknown)
        co_return Error::invalid("unknown rate-limit algo " + *algo.unknown +
                                 "; expected \"token_bucket\" or \"sliding_window\"");
    auto per = seconds_to_duration("per_seconds", per_seconds);
    if (!per) co_return std::move(per).error();
    co_return co_await limiter->check(std::move(bucket), std::move(key), Limit{max, *per, algo.algo},
                                      override_of(fail_open));
}

// --- the result (under the interpreter lock, on the completion path) ---

double seconds_of(Duration d) {
    return static_cast<double>(d.secs()) + static_cast<double>(d.subsec_nanos()) / 1e9;
}

PyObject* decision_to_py(Decision d) {
    std::optional<double> retry;
    if (d.retry_after) retry = seconds_of(*d.retry_after);
    return make_record(DecisionRecord{d.allowed, d.limit, d.remaining, seconds_of(d.reset_after), retry});
}

const auto kRateLimitMethods = std::tuple{
    method("rate_limit_check",
           params(required<Text>("bucket"), required<Text>("key"), required<U32>("max"),
                  required<Seconds>("per_seconds"), optional<OptionalFlag>("fail_open"), optional<Algo>("algo")),
           [](const ClientHandles& c, std::string bucket, std::string key, std::uint32_t max, double per_seconds,
              std::optional<bool> fail_open, AlgoChoice algo) {
               auto limiter = c.kelto->get<RateLimiter>();
               return on(limiter, check_op(limiter, std::move(bucket), std::move(key), max, per_seconds, fail_open,
                                           std::move(algo)));
           },
           &decision_to_py,
           "Atomic check-and-consume of one unit; returns the full `Decision` (all IETF RateLimit fields).\n"
           "`fail_open` overrides the instance default for what a backend error gives:\n"
           "None uses the default, True allows (fail open), False denies (fail closed).\n"
           "`algo` selects the algorithm: \"token_bucket\" (the default) or \"sliding_window\"."),
};

}  // namespace

std::span<const PyMethodDef> ratelimit_methods() { return method_defs<kRateLimitMethods>(); }

}  // namespace kelto::py
