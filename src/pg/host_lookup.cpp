/*
 * Rewrites connection settings so that libpq has no name left to look up. Every setting read here
 * comes from the settings list first and from the environment defaults second. resolve_hosts
 * splits the host list and resolves each name with getaddrinfo inside a ForkGate. It keeps one
 * host/hostaddr pair for each distinct address found, then writes the host, hostaddr and, when
 * given per host, port lists back into the settings.
 */
#include "pg/host_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "pg/fork_gate.hpp"

namespace kelto::pg {
namespace {

// Only the first entry with the key is read; the settings form a list, so a key may appear more
// than once.
std::optional<std::string> find_param(const ConnParams& params, std::string_view key) {
    for (const auto& [k, v] : params)
        if (k == key) return v;
    return std::nullopt;
}

// Replaces the value of the first entry with the key in place, keeping its position, or appends
// the key when it is missing.
void set_param(ConnParams& params, const std::string& key, std::string value) {
    for (auto& [k, v] : params) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    params.emplace_back(key, std::move(value));
}

std::optional<std::string> from_env(const LibpqEnvironment& env, std::string_view key) {
    if (key == "host") return env.host;
    if (key == "hostaddr") return env.hostaddr;
    if (key == "port") return env.port;
    return std::nullopt;
}

// A setting that is present wins even when it is empty, so "host=" in the settings hides PGHOST.
std::optional<std::string> effective(const ConnParams& params, const LibpqEnvironment& env, std::string_view key) {
    if (auto v = find_param(params, key)) return v;
    return from_env(env, key);
}

// Empty items are kept, so positions line up with the port list: "a,,b" gives "a", "", "b", and ""
// gives one empty item.
std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

std::string join_list(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out += items[i];
    }
    return out;
}

bool is_socket_path(const std::string& host) { return !host.empty() && (host[0] == '/' || host[0] == '@'); }

// The buffer is sized for the larger of the two address forms; only the parse result matters.
bool is_numeric_address(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool is_name(const std::string& host) { return !host.empty() && !is_socket_path(host) && !is_numeric_address(host); }

// An empty hostaddr counts as none.
bool has_hostaddr(const ConnParams& params, const LibpqEnvironment& env) {
    auto addr = effective(params, env, "hostaddr");
    return addr && !addr->empty();
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

const LibpqEnvironment& LibpqEnvironment::process() {
    static const LibpqEnvironment env{env_value("PGHOST"), env_value("PGHOSTADDR"), env_value("PGPORT")};
    return env;
}

bool needs_host_lookup(const ConnParams& params, const LibpqEnvironment& env) {
    // With any hostaddr, libpq connects to the address it is given and looks nothing up.
    if (has_hostaddr(params, env)) return false;
    auto hosts = effective(params, env, "host");
    if (!hosts) return false;
    for (const auto& h : split_list(*hosts))
        if (is_name(h)) return true;
    return false;
}

DbResult<ConnParams> resolve_hosts(ConnParams params, const LibpqEnvironment& env) {
    // From here on, needs_host_lookup has shown that "host" is set, so reading it cannot fail.
    if (!needs_host_lookup(params, env)) return params;
    const auto hosts = split_list(*effective(params, env, "host"));
    const auto port_setting = effective(params, env, "port");
    const auto ports = port_setting ? split_list(*port_setting) : std::vector<std::string>{};
    // Ports follow hosts only when one is given per host. A single port, or a count that does not
    // match, is left as set and applies to every address. For example, hosts "a,b" with ports
    // "5432,5433", where a has two addresses, give ports "5432,5432,5433".
    const bool port_per_host = ports.size() > 1 && ports.size() == hosts.size();

    std::vector<std::string> out_hosts, out_addrs, out_ports;
    std::string first_failure;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string& host = hosts[i];
        auto keep = [&](std::string addr) {
            out_hosts.push_back(host);
            out_addrs.push_back(std::move(addr));
            if (port_per_host) out_ports.push_back(ports[i]);
        };
        // A non-name keeps its place: a numeric address becomes its own hostaddr, while a socket
        // path or an empty host gets an empty hostaddr, so libpq treats it as it would have.
        if (!is_name(host)) {
            keep(is_numeric_address(host) ? host : std::string());
            continue;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc;
        {
            ForkGate gate;  // the resolver's locks, and the NSS modules it may load
            rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        }
        // A name that fails is dropped. Only the first failure's text is kept, for use if no host
        // resolves at all.
        if (rc != 0) {
            if (first_failure.empty())
                first_failure = "could not translate host name \"" + host + "\" to address: " + ::gai_strerror(rc);
            continue;
        }
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
        std::vector<std::string> seen;
        // Addresses of other families are skipped, and so are repeats of an address already kept;
        // the resolver's order is preserved.
        for (addrinfo* a = found; a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = nullptr;
            if (a->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
            else if (a->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
            if (!raw || !::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
            if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
            seen.emplace_back(text);
            keep(text);
        }
        // A name that resolved but yielded no usable address is dropped too, and counts as a
        // failure for the message.
        if (seen.empty() && first_failure.empty())
            first_failure = "could not translate host name \"" + host + "\" to address: no usable address";
    }
    if (out_hosts.empty()) return DbFailure::io(first_failure);
    // The host and hostaddr lists are the same length, one entry per kept address.
    set_param(params, "host", join_list(out_hosts));
    set_param(params, "hostaddr", join_list(out_addrs));
    if (port_per_host) set_param(params, "port", join_list(out_ports));
    return params;
}

}  // namespace kelto::pg
