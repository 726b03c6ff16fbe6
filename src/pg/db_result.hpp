// A value or a DbFailure: what every call into the PostgreSQL layer returns.
// Callers turn the failure into an Error with map_db_error (or, at start-up,
// into a Config message with describe_connect_error).
#pragma once

#include <stdexcept>
#include <utility>
#include <variant>

#include "common/db_error.hpp"
#include "common/error.hpp"

namespace kelto::pg {

template <typename T>
class [[nodiscard]] DbResult {
public:
    // A failure "no result": only so Asio's co_spawn can hand a result through.
    DbResult() : v_(std::in_place_index<1>, DbFailure::other("no result")) {}
    DbResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT: implicit by design
    DbResult(DbFailure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    DbFailure& error() & { return std::get<1>(v_); }
    const DbFailure& error() const& { return std::get<1>(v_); }
    DbFailure&& error() && { return std::get<1>(std::move(v_)); }

private:
    void check() const {
        if (v_.index() != 0) throw std::logic_error("DbResult has no value: " + std::get<1>(v_).message);
    }
    std::variant<T, DbFailure> v_;
};

using DbStatus = DbResult<Unit>;

}  // namespace kelto::pg
