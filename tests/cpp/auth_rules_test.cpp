/*
 * Table-driven test that pins every rule error the auth check functions produce, across passwords,
 * password verification, sessions, API keys and one-time tokens. Each case wraps one check call in
 * a lambda and records either no error or the exact kind and message expected. Rows whose inputs
 * break two rules at once show which rule is checked first, such as an empty id with zero timeouts
 * reporting the id. The loop at the end runs each lambda and compares the kind, the message and
 * the non-retryable flag.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "auth/auth_rules.hpp"

namespace kelto::auth {
namespace {

// One row of the table; the check is deferred in a lambda so that it runs inside the loop, under a
// trace carrying the row's name.
struct RuleCase {
    const char* name;
    std::function<std::optional<Error>()> check;
    std::optional<Error::Kind> kind;  // nullopt: passes
    std::string message;
};

// Byte-length boundary strings for ids, labels and purposes: 255 bytes is accepted and 256 is
// rejected with a Limit error.
const std::string k255(255, 'u');
const std::string k256(256, 'u');
// Builds n euro signs, 3n bytes. The password case uses 1365 of them plus two ASCII bytes, 1365 ×
// 3 + 2 = 4097, to show that limits count bytes, not characters.
std::string euros(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xe2\x82\xac";  // U+20AC, three bytes
    return out;
}

// Largest session timeout and token ttl the checks accept; one second more, 315'360'001, is
// rejected as exceeding the maximum.
constexpr Duration kMax = Duration::seconds(315'360'000);

TEST(AuthRulesTest, EveryMessageInCheckOrder) {
    // Within each group the message fixes the order of checks: presence before length, owner
    // before label (an empty owner with a 256-byte label reports the owner), idle-versus-absolute
    // before the absolute maximum, and password before hash.
    const std::vector<RuleCase> cases = {
        // passwords
        {"password 1 byte", [] { return check_password("x"); }, std::nullopt, ""},
        {"password 4096 bytes", [] { return check_password(std::string(4096, 'p')); }, std::nullopt, ""},
        {"password empty", [] { return check_password(""); }, Error::Kind::Invalid, "password must not be empty"},
        {"password 4097 bytes", [] { return check_password(std::string(4097, 'p')); }, Error::Kind::Limit,
         "password is 4097 bytes; max is 4096"},
        {"multibyte counted in bytes", [] { return check_password(euros(1365) + "ab"); },
         Error::Kind::Limit, "password is 4097 bytes; max is 4096"},
        {"verify: password first", [] { return check_verify_password("", std::string(2000, 'h')); },
         Error::Kind::Invalid, "password must not be empty"},
        {"verify: long password before long hash",
         [] { return check_verify_password(std::string(4097, 'p'), std::string(2000, 'h')); }, Error::Kind::Limit,
         "password is 4097 bytes; max is 4096"},
        {"verify: hash 1024 bytes", [] { return check_verify_password("pw", std::string(1024, 'h')); }, std::nullopt,
         ""},
        {"verify: empty hash not checked here", [] { return check_verify_password("pw", ""); }, std::nullopt, ""},
        {"verify: hash 1025 bytes", [] { return check_verify_password("pw", std::string(1025, 'h')); },
         Error::Kind::Limit, "password hash exceeds the maximum size"},
        // sessions
        {"session ok, idle == absolute", [] { return check_create_session("u", kMax, kMax); }, std::nullopt, ""},
        {"session id 255", [] { return check_create_session(k255, Duration::seconds(1), Duration::seconds(2)); },
         std::nullopt, ""},
        {"session id empty", [] { return check_create_session("", Duration::zero(), Duration::zero()); },
         Error::Kind::Invalid, "user/owner id must not be empty"},
        {"session id 256", [] { return check_create_session(k256, Duration::zero(), Duration::zero()); },
         Error::Kind::Limit, "id is 256 bytes; max is 255"},
        {"session idle zero", [] { return check_create_session("u", Duration::zero(), Duration::seconds(5)); },
         Error::Kind::Invalid, "session timeouts must be positive"},
        {"session absolute zero", [] { return check_create_session("u", Duration::seconds(5), Duration::zero()); },
         Error::Kind::Invalid, "session timeouts must be positive"},
        {"session idle one second above absolute",
         [] { return check_create_session("u", Duration::seconds(11), Duration::seconds(10)); },
         Error::Kind::Invalid, "idle_timeout must be <= absolute_timeout"},
        {"session idle one nanosecond above absolute",
         [] { return check_create_session("u", Duration::from_parts(10, 1), Duration::seconds(10)); },
         Error::Kind::Invalid, "idle_timeout must be <= absolute_timeout"},
        {"session idle above absolute, both above max: idle rule first",
         [] { return check_create_session("u", Duration::max(), Duration::seconds(315'360'001)); },
         Error::Kind::Invalid, "idle_timeout must be <= absolute_timeout"},
        {"session absolute 315360001",
         [] { return check_create_session("u", Duration::seconds(1), Duration::seconds(315'360'001)); },
         Error::Kind::Limit, "absolute_timeout exceeds the maximum"},
        {"session absolute max + 1ns rounds to the max as a double",
         [] { return check_create_session("u", Duration::seconds(1), Duration::from_parts(315'360'000, 1)); },
         std::nullopt, ""},
        {"session absolute huge", [] { return check_create_session("u", Duration::seconds(1), Duration::max()); },
         Error::Kind::Limit, "absolute_timeout exceeds the maximum"},
        // api keys
        {"key ok, empty label", [] { return check_create_api_key("o", ""); }, std::nullopt, ""},
        {"key label 255", [] { return check_create_api_key("o", k255); }, std::nullopt, ""},
        {"key owner empty", [] { return check_create_api_key("", k256); }, Error::Kind::Invalid,
         "user/owner id must not be empty"},
        {"key owner 256", [] { return check_create_api_key(k256, k256); }, Error::Kind::Limit,
         "id is 256 bytes; max is 255"},
        {"key label 256", [] { return check_create_api_key("o", k256); }, Error::Kind::Limit,
         "label is 256 bytes; max is 255"},
        // one-time tokens
        {"token ok", [] { return check_create_token(k255, k255, kMax); }, std::nullopt, ""},
        {"token user empty", [] { return check_create_token("", "", Duration::zero()); }, Error::Kind::Invalid,
         "user/owner id must not be empty"},
        {"token user 256", [] { return check_create_token(k256, "", Duration::zero()); }, Error::Kind::Limit,
         "id is 256 bytes; max is 255"},
        {"token purpose empty", [] { return check_create_token("u", "", Duration::zero()); }, Error::Kind::Invalid,
         "purpose must not be empty"},
        {"token purpose 256", [] { return check_create_token("u", k256, Duration::zero()); }, Error::Kind::Limit,
         "purpose is 256 bytes; max is 255"},
        {"token ttl zero", [] { return check_create_token("u", "p", Duration::zero()); }, Error::Kind::Invalid,
         "token ttl must be positive"},
        {"token ttl 1ns", [] { return check_create_token("u", "p", Duration::nanos(1)); }, std::nullopt, ""},
        {"token ttl 315360001", [] { return check_create_token("u", "p", Duration::seconds(315'360'001)); },
         Error::Kind::Limit, "token ttl exceeds the maximum"},
        {"consume purpose 255", [] { return check_consume_token(k255); }, std::nullopt, ""},
        {"consume purpose empty", [] { return check_consume_token(""); }, Error::Kind::Invalid,
         "purpose must not be empty"},
        {"consume purpose 256", [] { return check_consume_token(k256); }, Error::Kind::Limit,
         "purpose is 256 bytes; max is 255"},
        // texts are taken as they are: no trimming, any bytes
        {"whitespace id is an id", [] { return check_create_session(" ", Duration::seconds(1), Duration::seconds(1)); },
         std::nullopt, ""},
        {"NUL purpose is a purpose", [] { return check_consume_token(std::string(1, '\0')); }, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Tags every failure inside this iteration with the row name, since all rows share the
        // same assertions.
        SCOPED_TRACE(c.name);
        auto got = c.check();
        // A row with no expected kind must produce no error; its message field is not looked at.
        if (!c.kind) {
            // The streamed display() text is evaluated only when the expectation fails, that is
            // when got holds an error, so the dereference happens only in that case.
            EXPECT_FALSE(got.has_value()) << got->display();
            continue;
        }
        // ASSERT returns from the whole test, skipping the remaining rows, so the dereferences
        // below never see an empty optional.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->kind(), *c.kind);
        EXPECT_EQ(got->message(), c.message);
        // Every rule error in the table is expected to be non-retryable, whatever its kind.
        EXPECT_FALSE(got->retryable());
    }
}

}  // namespace
}  // namespace kelto::auth
