// The one error type of keltolib, and the Result<T> that carries it.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelto {

// Kept apart from the display text: whatever the driver said, for logs and debugging only.
struct ErrorSource {
    virtual ~ErrorSource() = default;
    virtual std::string describe() const = 0;
};

class Error {
public:
    // Order is fixed: labels, exception classes and metrics index by it.
    enum class Kind : std::uint8_t { Config, Unavailable, NotFound, Precondition, Limit, Invalid, Backend };

    static Error config(std::string message) { return Error(Kind::Config, std::move(message)); }
    static Error unavailable(std::string message) { return Error(Kind::Unavailable, std::move(message)); }
    static Error not_found() { return Error(Kind::NotFound, {}); }
    static Error precondition(std::string message) { return Error(Kind::Precondition, std::move(message)); }
    static Error limit(std::string message) { return Error(Kind::Limit, std::move(message)); }
    static Error invalid(std::string message) { return Error(Kind::Invalid, std::move(message)); }
    static Error backend(std::string message) { return Error(Kind::Backend, std::move(message)); }
    // What an operation its caller cancelled ends with, wherever it stopped
    // (a wait, a statement, a combined call): retryable, as nothing was wrong
    // with the call itself or the data.
    static Error cancelled() { return Error(Kind::Unavailable, "operation cancelled"); }
    static Error backend(std::string message, std::unique_ptr<ErrorSource> source, bool retryable) {
        Error e(Kind::Backend, std::move(message));
        e.source_ = std::move(source);
        e.backend_retryable_ = retryable;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const ErrorSource* source() const noexcept { return source_.get(); }

    // "config", "unavailable", "not_found", ...: the metric outcome and span field.
    std::string_view label() const noexcept;
    // Unavailable always; Backend when built so; never any other kind.
    bool retryable() const noexcept;
    // The exception message: fixed prefix + message; the source never shows.
    std::string display() const;

    bool operator==(const Error& other) const noexcept {
        return kind_ == other.kind_ && message_ == other.message_ && retryable() == other.retryable();
    }

private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    std::shared_ptr<const ErrorSource> source_;  // shared so an Error stays copyable
    bool backend_retryable_ = false;
};

std::string_view label_of(Error::Kind kind) noexcept;
inline std::string format_error(const Error& e) { return e.display(); }

inline std::string describe_error(const Error& e) { return e.display(); }

// A value or an error (an Error unless said otherwise). Deliberately small:
// std::expected needs C++23 on our compiler.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    // Only for error types that have a neutral value; Asio's co_spawn needs it
    // to hand a result through.
    Result() requires std::default_initializable<E> : v_(std::in_place_index<1>) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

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

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    void check() const {
        if (v_.index() != 0) throw std::logic_error("Result has no value: " + describe_error(std::get<1>(v_)));
    }
    std::variant<T, E> v_;
};

// Result of an operation that yields nothing.
struct Unit {
    bool operator==(const Unit&) const noexcept { return true; }
};
using Status = Result<Unit>;
inline Status ok() { return Unit{}; }

}  // namespace kelto
