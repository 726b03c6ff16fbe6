/*
 * Password hashing and verification shared by every auth store. Each checks its arguments, then
 * awaits the hasher given at construction, or else the process-wide shared one.
 */
#include "auth/auth_store.hpp"

#include "auth/auth_rules.hpp"
#include "auth/password.hpp"
#include "auth/password_hasher.hpp"

namespace kelto {

// Falls back on the shared hasher at each call, not at construction.
auth::PasswordHasher& AuthStore::hasher() const {
    if (hasher_) return *hasher_;
    return *auth::PasswordHasher::shared();
}

asio::awaitable<Result<std::string>> AuthStore::hash_password(std::string password) {
    if (auto bad = auth::check_password(password)) co_return *bad;
    co_return co_await hasher().hash(std::move(password));
}

asio::awaitable<Result<bool>> AuthStore::verify_password(std::string password, std::string stored_hash) {
    if (auto bad = auth::check_verify_password(password, stored_hash)) co_return *bad;
    co_return co_await hasher().verify(std::move(password), std::move(stored_hash));
}

bool AuthStore::needs_rehash(std::string_view stored_hash) const noexcept { return auth::needs_rehash(stored_hash); }

}  // namespace kelto
