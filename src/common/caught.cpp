/*
 * Rethrows the exception being handled and sorts it; bad_alloc is caught first because it is
 * itself a std::exception.
 */
#include "common/caught.hpp"

#include <exception>
#include <new>

namespace kelto {

Caught caught() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        return Caught{true, e.what()};
    } catch (const std::exception& e) {
        return Caught{false, e.what()};
    } catch (...) {
        return Caught{};
    }
}

}  // namespace kelto
