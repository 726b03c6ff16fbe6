#include "auth/password_hasher.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "auth/password.hpp"
#include "runtime/per_process.hpp"
#include "runtime/runtime.hpp"

namespace kelto::auth {
namespace {

unsigned default_cap() { return std::max(1u, std::thread::hardware_concurrency()); }

// Long enough to bridge the hand-back of one result and the caller's next
// call (well under a millisecond on a quiet machine, a few on a crowded one);
// short enough that a stopping runtime hardly waits for a lingering runner.
constexpr std::chrono::milliseconds kRunnerLinger{50};

}  // namespace

PasswordHasher::RunningGuard::RunningGuard(PasswordHasher& h) : hasher(h) {
    std::size_t now = hasher.running_.fetch_add(1) + 1;
    std::size_t seen = hasher.peak_.load();
    while (now > seen && !hasher.peak_.compare_exchange_weak(seen, now)) {
    }
}

PasswordHasher::RunningGuard::~RunningGuard() { hasher.running_.fetch_sub(1); }

PasswordHasher::PasswordHasher(Runtime& runtime, unsigned max_concurrent)
    : runtime_(runtime),
      max_concurrent_(max_concurrent ? max_concurrent : default_cap()),
      gate_(max_concurrent_),
      runners_(WarmRunners::create(runtime.blocking_pool(), kRunnerLinger)) {}

PasswordHasher::~PasswordHasher() { runners_->close(); }

std::shared_ptr<PasswordHasher> PasswordHasher::create(Runtime& runtime, unsigned max_concurrent) {
    return std::shared_ptr<PasswordHasher>(new PasswordHasher(runtime, max_concurrent));
}

namespace {

// Never destroyed, like the shared runtime: a blocking task may still be
// running against it while the process exits. A child of fork() gets one
// over its own runtime: the parent's pool threads do not exist there.
struct ProcessHasher {
    const std::uint64_t generation = fork_generation();
    std::shared_ptr<PasswordHasher> hasher = PasswordHasher::create(Runtime::shared());
};

}  // namespace

std::shared_ptr<PasswordHasher> PasswordHasher::shared() { return per_process<ProcessHasher>().hasher; }

// What goes to the blocking pool. Members are destroyed in reverse order, so
// a job dropped unrun (the pool shut down) gives its slot back while the
// hasher that owns the gate is still held.
struct PasswordHasher::HashJob {
    std::shared_ptr<PasswordHasher> hasher;
    HashGate::Slot slot;
    std::string password;
    Result<std::string> operator()() { return hasher->hash_task(std::move(slot), std::move(password)); }
};

struct PasswordHasher::VerifyJob {
    std::shared_ptr<PasswordHasher> hasher;
    HashGate::Slot slot;
    std::string password;
    std::string stored_hash;
    Result<bool> operator()() {
        return hasher->verify_task(std::move(slot), std::move(password), std::move(stored_hash));
    }
};

Result<std::string> PasswordHasher::hash_task(HashGate::Slot slot, std::string password) {
    Result<std::string> out = Error::backend("hash task failed: not run");
    {
        RunningGuard running(*this);
        out = hash_password_blocking(std::move(password));
    }
    slot.release();  // after the count drops, so running() never exceeds the cap
    return out;
}

Result<bool> PasswordHasher::verify_task(HashGate::Slot slot, std::string password, std::string stored_hash) {
    Result<bool> out = Error::backend("verify task failed: not run");
    {
        RunningGuard running(*this);
        out = verify_password_blocking(std::move(password), std::move(stored_hash));
    }
    slot.release();
    return out;
}

asio::awaitable<Result<std::string>> PasswordHasher::hash(std::string password) {
    // Held for the whole call: the gate we wait on lives in this object.
    auto self = shared_from_this();
    try {
        auto slot = co_await gate_.acquire();
        if (!slot) co_return Error::backend("hash task failed: " + slot.error().message());
        // The slot travels with the job: it is held exactly while Argon2 runs,
        // even if this caller gives up waiting for the result.
        // A named job, not a temporary inside the co_await: g++ 12 destroys
        // such temporaries twice.
        HashJob job{self, std::move(*slot), std::move(password)};
        auto out = co_await run_warm<Result<std::string>>(runners_, runtime_.executor(), std::move(job));
        co_return out;
    } catch (const std::exception& e) {
        co_return Error::backend(std::string("hash task failed: ") + e.what());
    }
}

asio::awaitable<Result<bool>> PasswordHasher::verify(std::string password, std::string stored_hash) {
    auto self = shared_from_this();
    try {
        auto slot = co_await gate_.acquire();
        if (!slot) co_return Error::backend("verify task failed: " + slot.error().message());
        VerifyJob job{self, std::move(*slot), std::move(password), std::move(stored_hash)};
        auto out = co_await run_warm<Result<bool>>(runners_, runtime_.executor(), std::move(job));
        co_return out;
    } catch (const std::exception& e) {
        co_return Error::backend(std::string("verify task failed: ") + e.what());
    }
}

}  // namespace kelto::auth
