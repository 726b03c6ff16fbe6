#include "auth/password_hasher.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "auth/password.hpp"
#include "runtime/runtime.hpp"

namespace kelto::auth {
namespace {

unsigned default_cap() { return std::max(1u, std::thread::hardware_concurrency()); }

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
      gate_(max_concurrent_) {}

std::shared_ptr<PasswordHasher> PasswordHasher::shared() {
    // Never destroyed, like the shared runtime: a blocking task may still be
    // running against it while the process exits.
    static auto* instance = new std::shared_ptr<PasswordHasher>(std::make_shared<PasswordHasher>(Runtime::shared()));
    return *instance;
}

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
    try {
        auto slot = co_await gate_.acquire();
        if (!slot) co_return Error::backend("hash task failed: " + slot.error().message());
        // The slot travels with the task: it is held exactly while Argon2 runs,
        // even if this caller gives up waiting for the result.
        // A named task, not a temporary inside the co_await: g++ 12 destroys
        // such temporaries twice.
        auto task = [this, s = std::move(*slot), pw = std::move(password)]() mutable {
            return hash_task(std::move(s), std::move(pw));
        };
        auto out = co_await runtime_.run_blocking(std::move(task));
        co_return out;
    } catch (const std::exception& e) {
        co_return Error::backend(std::string("hash task failed: ") + e.what());
    }
}

asio::awaitable<Result<bool>> PasswordHasher::verify(std::string password, std::string stored_hash) {
    try {
        auto slot = co_await gate_.acquire();
        if (!slot) co_return Error::backend("verify task failed: " + slot.error().message());
        auto task = [this, s = std::move(*slot), pw = std::move(password), stored = std::move(stored_hash)]() mutable {
            return verify_task(std::move(s), std::move(pw), std::move(stored));
        };
        auto out = co_await runtime_.run_blocking(std::move(task));
        co_return out;
    } catch (const std::exception& e) {
        co_return Error::backend(std::string("verify task failed: ") + e.what());
    }
}

}  // namespace kelto::auth
