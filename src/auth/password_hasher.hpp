// Runs Argon2 hashing and verification on a runtime's blocking pool, at most
// `max_concurrent` at a time (each holds ~19 MiB at the baseline, more for
// costlier stored hashes). Callers beyond the cap wait asynchronously. Each
// computation goes to the pool thread that finished one last, while it
// lingers (WarmRunners).
//
// A computation cannot be stopped once it is on the blocking pool, so it may
// outlive its caller (cancelled) and whoever held the hasher (a released
// store). Every call and every task therefore holds its own reference to the
// hasher: it is always owned by a shared_ptr, built only through create().
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "auth/hash_gate.hpp"
#include "runtime/warm_runners.hpp"
#include "common/error.hpp"

namespace kelto {
class Runtime;
}

namespace kelto::auth {

class PasswordHasher : public std::enable_shared_from_this<PasswordHasher> {
public:
    // `max_concurrent` 0 means one per core. The runtime must outlive the
    // hasher and every task it starts.
    static std::shared_ptr<PasswordHasher> create(Runtime& runtime, unsigned max_concurrent = 0);
    PasswordHasher(const PasswordHasher&) = delete;
    PasswordHasher& operator=(const PasswordHasher&) = delete;
    ~PasswordHasher();

    // The process-wide hasher over Runtime::shared(), built on first use; in
    // a child of fork() a new one over the child's runtime. Thread-safe.
    static std::shared_ptr<PasswordHasher> shared();

    // hash_password_blocking on the blocking pool. Validates nothing (callers
    // check the password first). Fails as hash_password_blocking, and with
    // Backend "hash task failed: ..." when the task cannot run or is cancelled
    // before it starts. Thread-safe.
    asio::awaitable<Result<std::string>> hash(std::string password);
    // verify_password_blocking on the blocking pool; fails as that function,
    // and with Backend "verify task failed: ..." as hash() does. Thread-safe.
    asio::awaitable<Result<bool>> verify(std::string password, std::string stored_hash);

    unsigned max_concurrent() const noexcept { return max_concurrent_; }
    // Computations running right now, and the most ever seen at once.
    std::size_t running() const noexcept { return running_.load(); }
    std::size_t peak_running() const noexcept { return peak_.load(); }

private:
    PasswordHasher(Runtime& runtime, unsigned max_concurrent);

    struct HashJob;
    struct VerifyJob;
    // Marks one computation as running for the life of the guard.
    struct RunningGuard {
        explicit RunningGuard(PasswordHasher& h);
        ~RunningGuard();
        PasswordHasher& hasher;
    };
    Result<std::string> hash_task(HashGate::Slot slot, std::string password);
    Result<bool> verify_task(HashGate::Slot slot, std::string password, std::string stored_hash);

    Runtime& runtime_;
    unsigned max_concurrent_;
    HashGate gate_;
    std::shared_ptr<WarmRunners> runners_;
    std::atomic<std::size_t> running_{0};
    std::atomic<std::size_t> peak_{0};
};

}  // namespace kelto::auth
