/*
 * Parameterized conformance tests that any AuthStore implementation must pass, driven through the
 * AuthConformance fixture. The fixture builds stores (make, make_default), moves the clock forward
 * (advance), and wraps store calls such as session, token, validate, consume and revoke_all. Each
 * test takes a fresh store, walks sessions, API keys, one-time tokens or password hashing through
 * it, and checks the results against the rules every backend shares. These rules cover argument
 * validation order, sliding idle and fixed absolute deadlines, exact-match texts, single use under
 * races, namespace isolation and purging.
 */
#include "auth_conformance.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "auth/secrets.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;

// 315,360,000 seconds is 3,650 days of 86,400 s each. It is the largest session timeout or token
// ttl the cases below accept.
constexpr Duration kMaxTimeout = Duration::seconds(315'360'000);

// Collapses a Result into just its error, dropping any value. An empty optional means the call
// succeeded, which lets every RuleCase compare outcomes the same way.
template <class T>
std::optional<Error> error_of(Result<T> r) {
    if (r) return std::nullopt;
    return std::move(r).error();
}

bool is_lower_hex(std::string_view s) {
    // True also for an empty string; any uppercase letter or non-hex byte makes it false.
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// One call with arguments chosen to pass or fail a rule.
struct RuleCase {
    const char* what;
    // Gets the fixture so it can drive the store's coroutine through t.run, and the store to call.
    std::function<std::optional<Error>(const AuthConformance&, AuthStore&)> call;
    std::optional<Error> expected;  // nothing: the call succeeds
};

// The error cases pin the check order. An empty user with zero timeouts reports the id, so id
// checks come first. A zero idle with an over-limit absolute reports timeouts, and idle above
// absolute with both over the limit reports idle_above. So the order is id emptiness, id length,
// positivity, idle <= absolute, then the maximum.
TEST_P(AuthConformance, ArgumentRulesApplyInOrderBeforeAnythingIsStored) {
    auto store = make_default();
    // 255 bytes is the longest accepted id; 256 is the first rejected one.
    const std::string id255(255, 'u'), id256(256, 'u');
    const Duration s1 = Duration::seconds(1), s2 = Duration::seconds(2);
    // Exactly one second past kMaxTimeout, so only the maximum check can reject it.
    const Duration just_over = Duration::seconds(315'360'001);
    // Compared as a double count of seconds: one nanosecond over rounds to the maximum.
    const Duration rounds_to_max = Duration::from_parts(315'360'000, 1);
    // Each factory captures its arguments by value, so every case's lambda owns its strings after
    // the factory returns.
    auto session = [](std::string user, Duration idle, Duration absolute) {
        return [=](const AuthConformance& t, AuthStore& s) {
            return error_of(t.run(s.create_session(user, idle, absolute)));
        };
    };
    auto key = [](std::string owner, std::string label) {
        return [=](const AuthConformance& t, AuthStore& s) { return error_of(t.run(s.create_api_key(owner, label))); };
    };
    auto token = [](std::string user, std::string purpose, Duration ttl) {
        return [=](const AuthConformance& t, AuthStore& s) {
            return error_of(t.run(s.create_token(user, purpose, ttl)));
        };
    };
    // The token was never issued, so a well-formed purpose yields an empty optional rather than an
    // error. The 255-byte case therefore expects success.
    auto consume = [](std::string purpose) {
        return [=](const AuthConformance& t, AuthStore& s) {
            return error_of(t.run(s.consume_token("no such token", purpose)));
        };
    };
    // Expected errors are matched on both kind and the exact display text.
    const Error empty_id = Error::invalid("user/owner id must not be empty");
    const Error long_id = Error::limit("id is 256 bytes; max is 255");
    const Error timeouts = Error::invalid("session timeouts must be positive");
    const Error idle_above = Error::invalid("idle_timeout must be <= absolute_timeout");
    const Error abs_max = Error::limit("absolute_timeout exceeds the maximum");
    const Error empty_purpose = Error::invalid("purpose must not be empty");
    const Error long_purpose = Error::limit("purpose is 256 bytes; max is 255");
    const Error zero_ttl = Error::invalid("token ttl must be positive");

    const std::vector<RuleCase> cases = {
        {"session: empty user, zero timeouts", session("", Duration::zero(), Duration::zero()), empty_id},
        {"session: 256-byte user", session(id256, Duration::zero(), s1), long_id},
        {"session: 255-byte user", session(id255, s1, s1), std::nullopt},
        {"session: zero idle", session("u", Duration::zero(), s1), timeouts},
        {"session: zero absolute", session("u", s1, Duration::zero()), timeouts},
        {"session: zero before order", session("u", Duration::zero(), just_over), timeouts},
        {"session: idle above absolute", session("u", s2, s1), idle_above},
        {"session: a nanosecond above", session("u", Duration::from_parts(1, 1), s1), idle_above},
        {"session: idle above, both over max", session("u", Duration::seconds(315'360'002), just_over), idle_above},
        {"session: idle equal to absolute", session("u", s1, s1), std::nullopt},
        {"session: absolute at the maximum", session("u", s1, kMaxTimeout), std::nullopt},
        {"session: absolute past the maximum", session("u", s1, just_over), abs_max},
        {"session: absolute rounding to the maximum", session("u", s1, rounds_to_max), std::nullopt},
        {"key: empty owner, long label", key("", std::string(300, 'l')), empty_id},
        {"key: 256-byte owner", key(id256, ""), long_id},
        {"key: 256-byte label", key("o", std::string(256, 'l')), Error::limit("label is 256 bytes; max is 255")},
        {"key: empty label", key("o", ""), std::nullopt},
        {"key: 255-byte owner and label", key(id255, std::string(255, 'l')), std::nullopt},
        {"token: empty user, empty purpose", token("", "", Duration::zero()), empty_id},
        {"token: 256-byte user", token(id256, "", s1), long_id},
        {"token: empty purpose", token("u", "", Duration::zero()), empty_purpose},
        {"token: 256-byte purpose", token("u", std::string(256, 'p'), Duration::zero()), long_purpose},
        {"token: zero ttl", token("u", "p", Duration::zero()), zero_ttl},
        {"token: ttl past the maximum", token("u", "p", just_over), Error::limit("token ttl exceeds the maximum")},
        {"token: ttl rounding to the maximum", token("u", "p", rounds_to_max), std::nullopt},
        {"token: ttl at the maximum, 255-byte purpose", token(id255, std::string(255, 'p'), kMaxTimeout), std::nullopt},
        {"consume: empty purpose", consume(""), empty_purpose},
        {"consume: 256-byte purpose", consume(std::string(256, 'p')), long_purpose},
        {"consume: 255-byte purpose", consume(std::string(255, 'p')), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = c.call(*this, *store);
        // The streamed display() is only evaluated when the expectation fails, that is when got
        // holds an error.
        if (!c.expected) {
            EXPECT_FALSE(got.has_value()) << got->display();
            continue;
        }
        // A rule that wrongly accepted its input stops the test here instead of dereferencing an
        // empty optional below.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->kind(), c.expected->kind());
        EXPECT_EQ(got->display(), c.expected->display());
    }
    // The failed calls stored nothing: only the accepted sessions exist.
    EXPECT_EQ(revoke_all(*store, "u"), 3u);
    // Three "u" sessions were accepted: idle equal to absolute, absolute at the maximum, and
    // absolute rounding to it. The 255-byte user has the one from its own case; keys and tokens
    // are not sessions.
    EXPECT_EQ(revoke_all(*store, id255), 1u);
}

TEST_P(AuthConformance, IdleDeadlineSlidesButNeverPastTheAbsoluteOne) {
    auto store = make_default();
    // Idle 10 s, absolute 25 s: each successful validation moves the idle deadline to now + 10 s,
    // but never past created + 25 s.
    const std::string t = session(*store, "alice", Duration::seconds(10), Duration::seconds(25));
    ASSERT_EQ(t.size(), auth::kTokenChars);
    EXPECT_TRUE(is_lower_hex(t));

    auto first = validate(*store, t);
    ASSERT_TRUE(first);
    const AuthTime created = first->created_at;
    EXPECT_EQ(first->user_id, "alice");
    // about() allows for the time the calls take on a real clock.
    EXPECT_TRUE(about(first->expires_at, created + 10s));

    advance(Duration::seconds(8));
    auto at8 = validate(*store, t);
    ASSERT_TRUE(at8);
    // At 8 s the validation slid the idle deadline to 8 + 10 = 18 s.
    EXPECT_TRUE(about(as_at_start(at8->expires_at), created + 18s));
    EXPECT_EQ(as_at_start(at8->created_at), created) << "created_at stays put";

    // On a real clock the time the calls take comes on top: two seconds of
    // room before each deadline that must not have been reached yet.
    advance(Duration::seconds(8));  // 16 s: before the moved idle deadline (18 s)
    auto at16 = validate(*store, t);
    ASSERT_TRUE(at16);
    // 16 + 10 = 26 s would pass the absolute deadline, so it is cut to 25 s.
    EXPECT_EQ(as_at_start(at16->expires_at), created + 25s) << "capped at the absolute deadline";

    advance(Duration::seconds(8));  // 24 s
    auto at24 = validate(*store, t);
    ASSERT_TRUE(at24);
    // 24 + 10 = 34 s, again cut to 25 s.
    EXPECT_EQ(as_at_start(at24->expires_at), created + 25s);

    advance(Duration::seconds(1));  // 25 s: the absolute deadline is reached
    EXPECT_FALSE(validate(*store, t));
    advance(Duration::seconds(100));
    // An expired session stays invalid; later time does not bring it back.
    EXPECT_FALSE(validate(*store, t));
}

TEST_P(AuthConformance, IdleSessionIsNotRevivedAndCountsUntilPurged) {
    auto store = make_default();
    const std::string idle = session(*store, "bob", Duration::seconds(5), Duration::seconds(3600));
    const std::string lasting = session(*store, "bob", Duration::seconds(60), Duration::seconds(3600));
    const std::string other = session(*store, "carol", Duration::seconds(5), Duration::seconds(3600));
    // The deadline is exclusive of its instant: reaching 5 s of idleness already ends the session.
    advance(Duration::seconds(5));  // exactly the idle deadline: reached
    EXPECT_FALSE(validate(*store, idle));
    // Had the failed call slid the idle deadline, this second call could succeed.
    EXPECT_FALSE(validate(*store, idle)) << "a failed validation moves nothing";
    EXPECT_TRUE(validate(*store, lasting));

    // Expired but not purged: still counted (and removed) by revoke_all_sessions.
    EXPECT_EQ(revoke_all(*store, "bob"), 2u);
    // The first call removed both of bob's sessions, expired or not, so nothing is left to count.
    EXPECT_EQ(revoke_all(*store, "bob"), 0u);

    // After the purge the expired one is gone for good.
    maintain(*store);
    // carol's session expired at 5 s and the purge removed it, so unlike bob's before the purge it
    // is not counted.
    EXPECT_EQ(revoke_all(*store, "carol"), 0u);
    EXPECT_FALSE(validate(*store, other));
}

TEST_P(AuthConformance, RevokeOneOrAllOfAUser) {
    auto store = make_default();
    const Duration idle = Duration::seconds(600), absolute = Duration::seconds(3600);
    const std::string a1 = session(*store, "ann", idle, absolute);
    const std::string a2 = session(*store, "ann", idle, absolute);
    const std::string a3 = session(*store, "ann", idle, absolute);
    const std::string b1 = session(*store, "ben", idle, absolute);
    const std::string ann_lookalike = session(*store, "Ann", idle, absolute);
    EXPECT_NE(a1, a2);

    ASSERT_TRUE(run(store->revoke_session(a1)));
    EXPECT_FALSE(validate(*store, a1));
    EXPECT_TRUE(validate(*store, a2));
    // Revoking an already revoked, never issued or empty token reports success rather than an
    // error.
    ASSERT_TRUE(run(store->revoke_session(a1))) << "revoking twice is fine";
    ASSERT_TRUE(run(store->revoke_session("never issued")));
    ASSERT_TRUE(run(store->revoke_session("")));

    // a1 was revoked above, so only a2 and a3 remain for ann.
    EXPECT_EQ(revoke_all(*store, "ann"), 2u);
    EXPECT_FALSE(validate(*store, a2));
    EXPECT_FALSE(validate(*store, a3));
    EXPECT_TRUE(validate(*store, b1));
    EXPECT_TRUE(validate(*store, ann_lookalike)) << "user ids compare byte for byte";
    EXPECT_EQ(revoke_all(*store, "nobody"), 0u);
    EXPECT_EQ(revoke_all(*store, ""), 0u);
}

TEST_P(AuthConformance, TextsAreKeptExactlyAsGiven) {
    auto store = make_default();
    // Leading and trailing whitespace, a tab, non-ASCII letters and an emoji must all survive
    // storage unchanged.
    const std::string user = "  Zoë 🦊\t", purpose = " Reset ", label = "ключ for ci ";
    const std::string t = session(*store, user, Duration::seconds(60), Duration::seconds(60));
    auto info = validate(*store, t);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->user_id, user);

    const std::string once = token(*store, user, purpose, Duration::seconds(60));
    // A mismatched purpose does not use up the token: the exact purpose still succeeds afterwards.
    EXPECT_FALSE(consume(*store, once, "Reset")) << "purposes are not trimmed";
    EXPECT_FALSE(consume(*store, once, " reset "));
    EXPECT_EQ(consume(*store, once, purpose), user);

    auto key = api_key(*store, user, label);
    EXPECT_EQ(key.label, label);
    auto found = verify_key(*store, key.secret);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->owner_id, user);
    EXPECT_EQ(found->label, label);
}

TEST_P(AuthConformance, ApiKeysVerifyByExactSecretAndRevokeById) {
    auto store = make_default();
    // Taken before creation so the key's created_at can be bounded from both sides.
    const AuthTime before = std::chrono::system_clock::now();
    ApiKey key = api_key(*store, "owner-1", "deploy bot");
    ApiKey other = api_key(*store, "owner-1", "");

    ASSERT_EQ(key.id.size(), auth::kUuidChars);
    // Positions 8, 14 and 19 are the first hyphen, the version digit and the variant digit of a
    // textual UUID.
    EXPECT_EQ(key.id[8], '-');
    EXPECT_EQ(key.id[14], '4') << "version 4";
    EXPECT_NE(std::string("89ab").find(key.id[19]), std::string::npos) << "RFC 4122 variant";
    ASSERT_EQ(key.secret.size(), auth::kApiKeySecretChars);
    EXPECT_TRUE(key.secret.starts_with(auth::kApiKeyPrefix));
    EXPECT_TRUE(is_lower_hex(key.secret.substr(3)));
    EXPECT_EQ(key.label, "deploy bot");
    EXPECT_NE(key.id, other.id);
    EXPECT_NE(key.secret, other.secret);
    // slack() is positive only on a real clock; a fake clock's creation time need not be near now.
    if (slack() > 0ms) {  // a real clock: the creation time is about now
        EXPECT_GT(key.created_at, before - 60s);
        EXPECT_LT(key.created_at, std::chrono::system_clock::now() + 60s);
    }

    auto info = verify_key(*store, key.secret);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (ApiKeyInfo{key.id, "owner-1", "deploy bot"}));
    // value_or supplies the label "missing", so an absent key fails the check instead of matching
    // the empty label.
    EXPECT_EQ(verify_key(*store, other.secret).value_or(ApiKeyInfo{"", "", "missing"}).label, "");

    std::string altered = key.secret;
    // Changes the last character to a value it did not have, so the result always differs from the
    // real secret.
    altered.back() = altered.back() == '0' ? '1' : '0';
    // An empty string, the id, a one-character change, the secret without its first three
    // characters, and a trailing space must all fail.
    for (const std::string& wrong : {std::string(), key.id, altered, key.secret.substr(3), key.secret + " "}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(verify_key(*store, wrong));
    }

    // revoke_api_key reports whether a key was removed. Passing the secret removes nothing, so the
    // later revoke by id still finds the key.
    EXPECT_FALSE(*run(store->revoke_api_key(key.secret))) << "the secret is not the id";
    EXPECT_TRUE(*run(store->revoke_api_key(key.id)));
    EXPECT_FALSE(verify_key(*store, key.secret));
    EXPECT_FALSE(*run(store->revoke_api_key(key.id)));
    EXPECT_FALSE(*run(store->revoke_api_key("")));
    EXPECT_TRUE(verify_key(*store, other.secret));

    // Keys never expire, and the purge leaves them alone.
    advance(Duration::seconds(400'000'000));
    // The clock is 400,000,000 s further on, past any session or token limit, yet the purge keeps
    // the key.
    maintain(*store);
    EXPECT_TRUE(verify_key(*store, other.secret));
}

TEST_P(AuthConformance, OneTimeTokenIsConsumedOnceForItsOwnPurposeBeforeExpiry) {
    auto store = make_default();
    const std::string t = token(*store, "dana", "password-reset", Duration::seconds(30));
    ASSERT_EQ(t.size(), auth::kTokenChars);
    EXPECT_TRUE(is_lower_hex(t));

    // Neither a different purpose nor one with a trailing newline consumes the token, as the
    // following success shows.
    EXPECT_FALSE(consume(*store, t, "email-verify")) << "another purpose";
    EXPECT_FALSE(consume(*store, t, "password-reset" + std::string(1, '\n')));
    EXPECT_FALSE(consume(*store, "never issued", "password-reset"));
    EXPECT_EQ(consume(*store, t, "password-reset"), "dana") << "still usable for its own purpose";
    EXPECT_FALSE(consume(*store, t, "password-reset")) << "consumed once";

    // Expiry: usable just before, not at the instant of expiry.
    const std::string early = token(*store, "dana", "verify", Duration::seconds(30));
    const std::string late = token(*store, "dana", "verify", Duration::seconds(30));
    // At 28 s both tokens are still valid; early is used here.
    advance(Duration::seconds(28));
    EXPECT_EQ(consume(*store, early, "verify"), "dana");
    advance(Duration::seconds(2));
    // At 30 s, exactly its ttl, late is already expired.
    EXPECT_FALSE(consume(*store, late, "verify"));
}

// Several tasks on the runtime race to consume each token: exactly one wins.
TEST_P(AuthConformance, ConcurrentConsumersGetATokenExactlyOnce) {
    auto store = make_default();
    // 20 tokens × 8 racers gives 160 racing coroutines.
    constexpr int kTokens = 20, kRacers = 8;
    std::vector<std::string> tokens;
    for (int i = 0; i < kTokens; ++i) tokens.push_back(token(*store, "user-" + std::to_string(i), "race", Duration::seconds(60)));

    struct Outcome {
        // left starts at 160 and each racer decrements it once, so exactly one racer sets done.
        std::atomic<int> wins{0}, misses{0}, errors{0}, left{kTokens * kRacers};
        std::promise<void> done;
        // Guards winners, which racers on different runtime threads append to.
        std::mutex mutex;
        std::vector<std::string> winners;
    } out;
    // The store is held by shared_ptr in each coroutine, so it stays alive while racers are
    // suspended.
    auto racer = [](std::shared_ptr<AuthStore> s, std::string t, Outcome& o) -> asio::awaitable<void> {
        auto r = co_await s->consume_token(std::move(t), "race");
        // A failed call counts as an error; a successful call with no user means another racer
        // consumed the token first.
        if (!r) o.errors.fetch_add(1);
        else if (*r) {
            o.wins.fetch_add(1);
            std::lock_guard lock(o.mutex);
            o.winners.push_back(**r);
        } else o.misses.fetch_add(1);
        // fetch_sub returns the previous value, so 1 means this racer was the last.
        if (o.left.fetch_sub(1) == 1) o.done.set_value();
    };
    for (int r = 0; r < kRacers; ++r)
        for (const auto& t : tokens) asio::co_spawn(Runtime::shared().executor(), racer(store, t, out), asio::detached);
    ASSERT_EQ(out.done.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(out.errors.load(), 0);
    EXPECT_EQ(out.wins.load(), kTokens);
    // Each token loses to 7 of its 8 racers: 20 × 7 = 140.
    EXPECT_EQ(out.misses.load(), kTokens * (kRacers - 1));
    std::set<std::string> distinct(out.winners.begin(), out.winners.end());
    // Each token belongs to a different "user-i", so 20 distinct winners means no token was won
    // twice.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTokens)) << "each token's own user, once";
}

TEST_P(AuthConformance, NamespacesDoNotSeeEachOther) {
    // A random namespace keeps this run's data apart from other runs against a shared backend.
    const std::string ns = "authns" + random_namespace(8);
    auto one = make(ns);
    // Its name starts with the first namespace's name, which shows that isolation does not match
    // by prefix.
    auto two = make(ns + "b");
    auto global = make("");
    const Duration minute = Duration::seconds(60);
    const std::string user = "shared-user-" + random_namespace(6);

    const std::string s1 = session(*one, user, minute, minute);
    const std::string s2 = session(*two, user, minute, minute);
    const std::string tok = token(*one, user, "reset", minute);
    const ApiKey key = api_key(*one, user, "k");

    for (auto* other : {two.get(), global.get()}) {
        EXPECT_FALSE(validate(*other, s1));
        EXPECT_FALSE(consume(*other, tok, "reset"));
        EXPECT_FALSE(verify_key(*other, key.secret));
        EXPECT_FALSE(*run(other->revoke_api_key(key.id)));
        // revoke_session succeeds in another namespace but removes nothing, since s1 is still
        // valid below.
        ASSERT_TRUE(run(other->revoke_session(s1)));
    }
    // two holds only s2 for this user; s1 in one is untouched.
    EXPECT_EQ(revoke_all(*two, user), 1u);  // only its own
    EXPECT_EQ(revoke_all(*global, user), 0u);
    EXPECT_TRUE(validate(*one, s1));
    EXPECT_FALSE(validate(*two, s2));
    // The consume attempts from the other stores did not use up the token.
    EXPECT_EQ(consume(*one, tok, "reset"), user);
    EXPECT_TRUE(verify_key(*one, key.secret));
}

TEST_P(AuthConformance, MaintainPurgesExpiredSessionsAndTokensOnly) {
    auto store = make_default();
    // Idle 10 s and absolute 20 s, so it is gone well before the 50 s mark; long_session's 100 s
    // idle keeps it alive.
    const std::string short_session = session(*store, "eve", Duration::seconds(10), Duration::seconds(20));
    const std::string long_session = session(*store, "eve", Duration::seconds(100), Duration::seconds(200));
    const std::string short_token = token(*store, "eve", "p", Duration::seconds(10));
    const std::string long_token = token(*store, "eve", "p", Duration::seconds(100));
    const ApiKey key = api_key(*store, "eve", "");
    maintain(*store);  // nothing has expired yet
    EXPECT_TRUE(validate(*store, short_session));

    advance(Duration::seconds(50));
    maintain(*store);
    EXPECT_FALSE(validate(*store, short_session));
    EXPECT_TRUE(validate(*store, long_session));
    EXPECT_FALSE(consume(*store, short_token, "p"));
    EXPECT_EQ(consume(*store, long_token, "p"), "eve");
    EXPECT_TRUE(verify_key(*store, key.secret));
    // Only long_session is left to count; the purged short_session contributes nothing.
    EXPECT_EQ(revoke_all(*store, "eve"), 1u) << "the expired session was purged";
}

TEST_P(AuthConformance, PasswordsHashAndVerifyThroughTheStore) {
    auto store = make_default();
    auto h = run(store->hash_password("correct horse"));
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(h->size(), 97u);
    // The fixed prefix records the argon2id variant, version and cost parameters that every store
    // uses.
    EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_TRUE(*run(store->verify_password("correct horse", *h)));
    EXPECT_FALSE(*run(store->verify_password("correct horse ", *h)));
    // A hash just made with the current parameters does not need rehashing.
    EXPECT_FALSE(store->needs_rehash(*h));
    // A hash in another format is an Invalid error, not a false result.
    auto malformed = run(store->verify_password("pw", "$md5$abc"));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().kind(), Error::Kind::Invalid);
    EXPECT_TRUE(malformed.error().message().starts_with("malformed password hash: "));
    auto empty = run(store->hash_password(""));
    EXPECT_TRUE(failed_with(empty, Error::Kind::Invalid, "password must not be empty"));
}

}  // namespace
}  // namespace kelto::test
