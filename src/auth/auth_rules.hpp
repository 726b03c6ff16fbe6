// Argument checks of the authentication operations, in the order each
// operation applies them. Each returns the first failure, or nothing when the
// arguments pass. Lengths are UTF-8 bytes; nothing is trimmed. Pure,
// callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace kelto::auth {

inline constexpr std::size_t kMaxIdBytes = 255;        // user and owner ids
inline constexpr std::size_t kMaxPurposeBytes = 255;
inline constexpr std::size_t kMaxLabelBytes = 255;
inline constexpr std::size_t kMaxPasswordBytes = 4096;
inline constexpr std::size_t kMaxStoredHashBytes = 1024;
// 3650 days; compared on the duration as a double count of seconds.
inline constexpr double kMaxTimeoutSecs = 315'360'000.0;

// hash_password: Invalid "password must not be empty";
// Limit "password is N bytes; max is 4096".
std::optional<Error> check_password(std::string_view password);
// verify_password: the password checks, then
// Limit "password hash exceeds the maximum size" over 1024 bytes.
std::optional<Error> check_verify_password(std::string_view password, std::string_view stored_hash);
// create_session: the id checks; Invalid "session timeouts must be positive";
// Invalid "idle_timeout must be <= absolute_timeout";
// Limit "absolute_timeout exceeds the maximum".
std::optional<Error> check_create_session(std::string_view user_id, Duration idle, Duration absolute);
// create_api_key: the id checks; Limit "label is N bytes; max is 255".
std::optional<Error> check_create_api_key(std::string_view owner_id, std::string_view label);
// create_token: the id checks, the purpose checks;
// Invalid "token ttl must be positive"; Limit "token ttl exceeds the maximum".
std::optional<Error> check_create_token(std::string_view user_id, std::string_view purpose, Duration ttl);
// consume_token: Invalid "purpose must not be empty";
// Limit "purpose is N bytes; max is 255".
std::optional<Error> check_consume_token(std::string_view purpose);

}  // namespace kelto::auth
