/*
 * Maps each error kind to its fixed label, its retry rule and the text shown to users.
 */
#include "common/error.hpp"

namespace kelto {

std::string_view label_of(Error::Kind kind) noexcept {
    switch (kind) {
        case Error::Kind::Config: return "config";
        case Error::Kind::Unavailable: return "unavailable";
        case Error::Kind::NotFound: return "not_found";
        case Error::Kind::Precondition: return "precondition";
        case Error::Kind::Limit: return "limit";
        case Error::Kind::Invalid: return "invalid";
        case Error::Kind::Backend: return "backend";
    }
    // Reached only by a Kind value that matches no enumerator, such as one cast from a raw byte;
    // it is labelled like a backend error.
    return "backend";
}

std::string_view Error::label() const noexcept { return label_of(kind_); }

bool Error::retryable() const noexcept {
    if (kind_ == Kind::Unavailable) return true;
    // The plain backend(message) factory leaves this false, so only the overload that takes a
    // source and a flag can make a Backend error retryable.
    if (kind_ == Kind::Backend) return backend_retryable_;
    return false;
}

std::string Error::display() const {
    switch (kind_) {
        case Kind::Config: return "configuration error: " + message_;
        case Kind::Unavailable: return "backend unavailable: " + message_;
        // message_ is ignored here; not_found() leaves it empty anyway.
        case Kind::NotFound: return "not found";
        case Kind::Precondition: return "precondition failed: " + message_;
        case Kind::Limit: return "limit exceeded: " + message_;
        case Kind::Invalid: return "invalid input: " + message_;
        case Kind::Backend: return "backend error: " + message_;
    }
    return message_;
}

}  // namespace kelto
