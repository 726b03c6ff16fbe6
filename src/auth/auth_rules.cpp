/*
 * Argument checks shared by the auth stores, each returning the first failing rule as an Error, or
 * nothing. The id and purpose checks stay private and feed the public per-operation checks, so the
 * order inside each public check decides which error a caller sees when several rules fail at
 * once.
 */
#include "auth/auth_rules.hpp"

#include <string>

namespace kelto::auth {
namespace {

// Builds a Limit error naming the field, its size and the cap; for example, a 300-byte id gives
// "id is 300 bytes; max is 255".
Error too_long(std::string_view what, std::size_t len, std::size_t max) {
    return Error::limit(std::string(what) + " is " + std::to_string(len) + " bytes; max is " + std::to_string(max));
}

std::optional<Error> check_id(std::string_view id) {
    if (id.empty()) return Error::invalid("user/owner id must not be empty");
    if (id.size() > kMaxIdBytes) return too_long("id", id.size(), kMaxIdBytes);
    return std::nullopt;
}

std::optional<Error> check_purpose(std::string_view purpose) {
    if (purpose.empty()) return Error::invalid("purpose must not be empty");
    if (purpose.size() > kMaxPurposeBytes) return too_long("purpose", purpose.size(), kMaxPurposeBytes);
    return std::nullopt;
}

// Compares seconds as a double, so a duration of exactly kMaxTimeoutSecs passes and only a longer
// one fails.
bool above_max(Duration d) { return d.as_secs_f64() > kMaxTimeoutSecs; }

}  // namespace

std::optional<Error> check_password(std::string_view password) {
    if (password.empty()) return Error::invalid("password must not be empty");
    if (password.size() > kMaxPasswordBytes) return too_long("password", password.size(), kMaxPasswordBytes);
    return std::nullopt;
}

std::optional<Error> check_verify_password(std::string_view password, std::string_view stored_hash) {
    if (auto bad = check_password(password)) return bad;
    // Only the size of the stored hash is checked here; an empty one passes this rule.
    if (stored_hash.size() > kMaxStoredHashBytes) return Error::limit("password hash exceeds the maximum size");
    return std::nullopt;
}

std::optional<Error> check_create_session(std::string_view user_id, Duration idle, Duration absolute) {
    if (auto bad = check_id(user_id)) return bad;
    // Zero is rejected before the order check, so idle equal to absolute is allowed. Only absolute
    // is held to the cap, since idle can be no larger.
    if (idle.is_zero() || absolute.is_zero()) return Error::invalid("session timeouts must be positive");
    if (idle > absolute) return Error::invalid("idle_timeout must be <= absolute_timeout");
    if (above_max(absolute)) return Error::limit("absolute_timeout exceeds the maximum");
    return std::nullopt;
}

std::optional<Error> check_create_api_key(std::string_view owner_id, std::string_view label) {
    if (auto bad = check_id(owner_id)) return bad;
    // An empty label is allowed; only its length is capped.
    if (label.size() > kMaxLabelBytes) return too_long("label", label.size(), kMaxLabelBytes);
    return std::nullopt;
}

std::optional<Error> check_create_token(std::string_view user_id, std::string_view purpose, Duration ttl) {
    if (auto bad = check_id(user_id)) return bad;
    if (auto bad = check_purpose(purpose)) return bad;
    if (ttl.is_zero()) return Error::invalid("token ttl must be positive");
    if (above_max(ttl)) return Error::limit("token ttl exceeds the maximum");
    return std::nullopt;
}

std::optional<Error> check_consume_token(std::string_view purpose) { return check_purpose(purpose); }

}  // namespace kelto::auth
