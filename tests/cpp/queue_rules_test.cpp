/*
 * Checks the rule functions a queue applies to its inputs, and the id type its jobs carry. Most
 * tests run a table of inputs through a validator and compare the error's message and kind, with
 * message_of turning success into "<ok>" so passing and failing rows share one column. Failed
 * deliveries are checked for their outcome and new attempt count, and retry delays for their
 * per-job spread. Job ids are checked for text round trips and for random draws that stay distinct
 * across many draws and across a fork.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "queue/queue_rules.hpp"

namespace kelto::queue {
namespace {

// Validators return an empty optional on success, so "<ok>" stands for no error in every
// expectation below.
std::string message_of(const std::optional<Error>& e) { return e ? e->message() : std::string("<ok>"); }

// Rows cover emptiness, the 256-byte bound, the allowed characters and the reserved ".dlq" suffix,
// which passes only when allow_dlq is true.
TEST(QueueRules, QueueNames) {
    struct Case {
        std::string name;
        bool allow_dlq;
        std::string expect;
    };
    const std::string long256(256, 'a');
    const Case cases[] = {
        {"", false, "queue name must not be empty"},
        {"", true, "queue name must not be empty"},
        {"jobs", false, "<ok>"},
        {"A-z_0.9", false, "<ok>"},
        {long256, false, "<ok>"},
        {long256 + "b", false, "queue name is 257 bytes; max is 256"},
        {"caf\xc3\xa9", false, "queue name may only contain [A-Za-z0-9_.-]"},
        {"a b", true, "queue name may only contain [A-Za-z0-9_.-]"},
        {"jobs.dlq", false, "queue name must not end in '.dlq' (reserved for dead-letter queues)"},
        {".dlq", false, "queue name must not end in '.dlq' (reserved for dead-letter queues)"},
        {"jobs.dlq", true, "<ok>"},
        // The dead letters of a 256-byte queue stay reachable; the text of a
        // name that is still too long is unchanged.
        {long256 + ".dlq", true, "<ok>"},
        {long256 + "b.dlq", true, "queue name is 261 bytes; max is 256"},
        {long256 + ".dlq", false, "queue name is 260 bytes; max is 256"},
        // Length before characters.
        {std::string(300, '\xff'), true, "queue name is 300 bytes; max is 256"},
    };
    // Size and flag label a failing row, since some names are hundreds of bytes of unprintable
    // text.
    for (const auto& c : cases)
        EXPECT_EQ(message_of(validate_queue_name(c.name, c.allow_dlq)), c.expect) << c.name.size() << " " << c.allow_dlq;
    // Bad names report Invalid, unlike an oversized payload, which reports Limit.
    EXPECT_EQ(validate_queue_name("", false)->kind(), Error::Kind::Invalid);
    EXPECT_EQ(validate_queue_name(long256 + "x", true)->kind(), Error::Kind::Invalid);
}

TEST(QueueRules, PayloadAndOptions) {
    // 262144 bytes is accepted exactly; 262145 is the first size rejected.
    EXPECT_FALSE(check_payload(std::string(262'144, 'x')));
    auto big = check_payload(std::string(262'145, 'x'));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->kind(), Error::Kind::Limit);
    EXPECT_EQ(big->message(), "payload is 262145 bytes; max is 262144");

    auto opts = [](Duration delay, std::uint32_t max, std::optional<std::string> dedup) {
        EnqueueOptions o;
        o.delay = delay;
        o.max_attempts = max;
        o.dedup_id = std::move(dedup);
        return o;
    };
    struct Case {
        EnqueueOptions o;
        std::string expect;
        Error::Kind kind = Error::Kind::Invalid;
    };
    // Bounds are inclusive: a 900 s delay passes and 900 s plus 1 ns fails, max_attempts 1 and
    // 1000 pass while 0 and 1001 fail, and an empty dedup id passes.
    const Case cases[] = {
        {opts(Duration::seconds(900), 1, std::string(128, 'd')), "<ok>"},
        {opts(Duration::zero(), 1000, std::string()), "<ok>"},
        {opts(Duration::from_parts(900, 1), 5, std::nullopt), "delay exceeds the maximum of 900s"},
        {opts(Duration::zero(), 0, std::nullopt), "max_attempts must be in 1..=1000"},
        {opts(Duration::zero(), 1001, std::nullopt), "max_attempts must be in 1..=1000"},
        {opts(Duration::zero(), 5, std::string(129, 'd')), "dedup_id is 129 chars; max is 128", Error::Kind::Limit},
        // Bytes, not characters: 65 two-byte characters.
        {opts(Duration::zero(), 5, [] { std::string s; for (int i = 0; i < 65; ++i) s += "\xc3\xa9"; return s; }()),
         "dedup_id is 130 chars; max is 128", Error::Kind::Limit},
        // Order: delay, then max_attempts, then dedup id.
        {opts(Duration::seconds(901), 0, std::string(200, 'd')), "delay exceeds the maximum of 900s"},
        {opts(Duration::zero(), 0, std::string(200, 'd')), "max_attempts must be in 1..=1000"},
    };
    for (const auto& c : cases) {
        auto e = validate_enqueue_options(c.o);
        EXPECT_EQ(message_of(e), c.expect);
        // Kind is compared only on failing rows; rows default to Invalid, and the dedup length
        // rows expect Limit.
        if (e) {
            EXPECT_EQ(e->kind(), c.kind);
        }
    }
}

TEST(QueueRules, VisibilityRetryAndWait) {
    // Zero is outside the range, 1 ns and exactly 43200 s are inside, and 1 ns over the top fails.
    EXPECT_EQ(message_of(check_visibility(Duration::zero())), "visibility_timeout must be in (0, 43200s]");
    EXPECT_EQ(message_of(check_visibility(Duration::from_parts(43'200, 1))), "visibility_timeout must be in (0, 43200s]");
    EXPECT_FALSE(check_visibility(Duration::nanos(1)));
    EXPECT_FALSE(check_visibility(Duration::seconds(43'200)));
    EXPECT_FALSE(check_retry_in(std::nullopt));
    EXPECT_FALSE(check_retry_in(Duration::seconds(43'200)));
    EXPECT_EQ(message_of(check_retry_in(Duration::seconds(43'201))), "retry_in exceeds the maximum of 43200s");
    // A 60 s long-poll wait is cut to 20 s, while 1.5 s is left as is.
    EXPECT_EQ(shorten_wait(Duration::seconds(60)), Duration::seconds(20));
    EXPECT_EQ(shorten_wait(Duration::millis(1500)), Duration::millis(1500));
}

TEST(QueueRules, FailedDeliveryOutcomes) {
    using O = FailedDelivery::Outcome;
    struct Case {
        std::uint32_t attempts, max;
        bool dlq;
        O outcome;
        std::uint32_t after;
    };
    // attempts is the count before this failure. With 2 of max 3 outside a dead-letter queue the
    // third failure moves the job there with the count reset to 0; inside one the same job ends
    // Dead with 3. At the largest count the result stays 0xffffffff, so the count does not wrap.
    const Case cases[] = {
        {0, 3, false, O::Retry, 1},     {1, 3, false, O::Retry, 2},      {2, 3, false, O::DeadLetter, 0},
        {0, 1, false, O::DeadLetter, 0}, {0, 1, true, O::Dead, 1},        {2, 3, true, O::Dead, 3},
        {0xffffffffu, 1000, false, O::DeadLetter, 0}, {0xffffffffu, 1000, true, O::Dead, 0xffffffffu},
    };
    for (const auto& c : cases) {
        auto f = failed_delivery(c.attempts, c.max, c.dlq);
        EXPECT_EQ(f.outcome, c.outcome) << c.attempts << "/" << c.max;
        EXPECT_EQ(f.attempts, c.after) << c.attempts << "/" << c.max;
    }
    // Only the exact ".dlq" ending counts, even with nothing before it.
    EXPECT_TRUE(is_dlq_name("a.dlq"));
    EXPECT_TRUE(is_dlq_name(".dlq"));
    EXPECT_FALSE(is_dlq_name("dlq"));
    EXPECT_FALSE(is_dlq_name("a.dlqx"));
}

// With no retry_in, the delay roughly doubles from attempt 1 to attempt 2 for this fixed id; a
// given retry_in is used unchanged.
TEST(QueueRules, RetryDelayUsesTheJobsJitter) {
    auto id = JobId::parse("01234567-89ab-4cde-8f01-23456789abcd");
    ASSERT_TRUE(id);
    EXPECT_EQ(retry_delay(std::nullopt, 1, *id), Duration::millis(894));
    EXPECT_EQ(retry_delay(std::nullopt, 2, *id), Duration::millis(1789));
    EXPECT_EQ(retry_delay(Duration::seconds(7), 2, *id), Duration::seconds(7));
}

TEST(QueueJobId, TextRoundTripAndRandomIds) {
    // Parsing accepts upper-case hex and printing gives lower case; wrong length, a wrong
    // separator or a non-hex digit are rejected.
    auto id = JobId::parse("01234567-89AB-4cde-8f01-23456789abcd");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), "01234567-89ab-4cde-8f01-23456789abcd");
    for (auto bad : {"", "01234567-89ab-4cde-8f01-23456789abc", "01234567x89ab-4cde-8f01-23456789abcd",
                     "0123456g-89ab-4cde-8f01-23456789abcd", "01234567-89ab-4cde-8f01-23456789abcde"})
        EXPECT_FALSE(JobId::parse(bad)) << bad;
    auto a = JobId::random_v4();
    auto b = JobId::random_v4();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    std::string text = a->to_string();
    EXPECT_EQ(text.size(), 36u);
    // Position 14 holds the version digit and position 19 the variant digit, which for a version-4
    // UUID is one of 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_EQ(JobId::parse(text), a.value());
    // Every status survives a name round trip, and an unknown name yields nothing.
    for (auto s : {JobStatus::Available, JobStatus::Leased, JobStatus::Done, JobStatus::Dead})
        EXPECT_EQ(job_status_from_name(job_status_name(s)), s);
    EXPECT_FALSE(job_status_from_name("gone"));
}

// Ids come from a block of kernel randomness drawn ahead: every id of many
// blocks in a row is distinct and a version-4 UUID, and a child of fork()
// does not hand out the ids its parent's block still holds.
TEST(QueueJobId, RandomIdsAcrossBlocksAndFork) {
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = random_uuid_v4();
        ASSERT_TRUE(id);
        // The high nibble of byte 6 is the version and the top two bits of byte 8 the variant.
        EXPECT_EQ((*id)[6] >> 4, 4);
        EXPECT_EQ((*id)[8] & 0xc0, 0x80);
        EXPECT_TRUE(seen.insert(*id).second) << "repeated id at draw " << i;
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child draws one id, writes its raw bytes to the pipe and leaves with _exit, which skips
    // the exit handlers and static destructors it shares with the parent; a status of 1 marks a
    // failed draw or a short write.
    if (child == 0) {
        ::close(fds[0]);
        auto id = random_uuid_v4();
        bool ok = id && ::write(fds[1], id->data(), id->size()) == static_cast<ssize_t>(id->size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    Uuid in_child{};
    ssize_t got = ::read(fds[0], in_child.data(), in_child.size());
    ::close(fds[0]);
    int status = -1;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(in_child.size()));
    auto in_parent = random_uuid_v4();
    ASSERT_TRUE(in_parent);
    // Neither the parent's next draw nor any earlier one may equal the child's id; a match would
    // mean both processes handed out ids from the same block.
    EXPECT_NE(in_child, *in_parent);
    EXPECT_FALSE(seen.contains(in_child));
}

}  // namespace
}  // namespace kelto::queue
