#include "pg/connect_settings.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>

#include "common/ascii_trim.hpp"
#include "common/url_redaction.hpp"

namespace kelto::pg {
namespace {

// Dead peers are noticed even while nothing is asked of them (a statement
// without a timeout, a LISTEN connection): about half a minute.
constexpr std::pair<const char*, const char*> kKeepalives[] = {
    {"keepalives", "1"},
    {"keepalives_idle", "10"},
    {"keepalives_interval", "5"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "30000"},
};

}  // namespace

DbResult<ConnectSettings> make_connect_settings(std::string url, std::string application_name, std::string options) {
    char* err = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &err);
    if (!parsed) {
        std::string msg = err ? trimmed_ascii(err) : "out of memory";
        if (err) PQfreemem(err);
        return DbFailure::other(redact_connection_string(std::move(msg), url));
    }
    ConnectSettings s;
    s.secrets = connection_string_secrets(url);
    std::string url_options;
    for (PQconninfoOption* o = parsed; o->keyword; ++o) {
        if (!o->val) continue;
        std::string key = o->keyword;
        if (key == "application_name" || key == "client_encoding") continue;
        if (key == "options") { url_options = o->val; continue; }
        if (key == "password" || key == "sslpassword") s.secrets.emplace_back(o->val);
        if (key == "connect_timeout") {
            // libpq's own reading: a whole number of seconds, 0 for none.
            char* end = nullptr;
            long secs = std::strtol(o->val, &end, 10);
            if (end != o->val && secs > 0) s.connect_timeout = Duration::seconds(static_cast<std::uint64_t>(secs));
        }
        s.params.emplace_back(std::move(key), o->val);
    }
    PQconninfoFree(parsed);
    for (const auto& [key, value] : kKeepalives) {
        bool given = std::any_of(s.params.begin(), s.params.end(), [&](const auto& p) { return p.first == key; });
        if (!given) s.params.emplace_back(key, value);
    }
    // libpq's default (prefer) probes Kerberos for credentials on every
    // connect, inside a library lock: a fork() while a runtime thread holds
    // it leaves the child's copy locked, and the child's first connection
    // hangs for ever. GSS encryption is used only when the URL asks for it.
    const bool gss_given =
        std::any_of(s.params.begin(), s.params.end(), [](const auto& p) { return p.first == "gssencmode"; });
    if (!gss_given) s.params.emplace_back("gssencmode", "disable");
    s.params.emplace_back("application_name", std::move(application_name));
    s.params.emplace_back("client_encoding", "UTF8");
    // Later -c items win, so ours override the same settings from the URL.
    std::string all = url_options;
    if (!options.empty()) all = all.empty() ? options : all + " " + options;
    if (!all.empty()) s.params.emplace_back("options", std::move(all));
    return s;
}

std::optional<std::chrono::steady_clock::duration> statement_wait_limit(Duration statement_timeout) {
    using Clock = std::chrono::steady_clock;
    if (statement_timeout.is_zero()) return std::nullopt;
    using std::chrono::milliseconds;
    auto timeout = std::chrono::duration_cast<Clock::duration>(statement_timeout.to_chrono());
    auto grace = std::clamp<Clock::duration>(timeout, milliseconds(250), milliseconds(2000));
    return timeout > Clock::duration::max() - grace ? Clock::duration::max() : timeout + grace;
}

}  // namespace kelto::pg
