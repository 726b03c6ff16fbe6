/*
 * Draws kernel randomness with getrandom and loops over short reads. fill_random turns a failure
 * into a Backend error, while random_seed falls back to bits of the clock and the stack.
 */
#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace kelto {
namespace {

// 0, or the errno of the failure.
int draw(std::span<unsigned char> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            // Interrupted by a signal, so the remaining range is asked for again.
            if (errno == EINTR) continue;
            return errno;
        }
        // A read of zero bytes with no error would loop forever, so it counts as an I/O failure.
        if (got == 0) return EIO;
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

}  // namespace

Status fill_random(std::span<unsigned char> out) {
    if (const int code = draw(out)) return Error::backend(std::string("random source failed: ") + std::strerror(code));
    return ok();
}

std::uint64_t random_seed() noexcept {
    unsigned char bytes[sizeof(std::uint64_t)] = {};
    std::uint64_t seed = 0;
    if (draw(bytes) == 0) {
        std::memcpy(&seed, bytes, sizeof seed);
        return seed;
    }
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Clock ticks multiplied by a fixed constant, then XORed with the address of this frame.
    return now * 0x9e3779b97f4a7c15ULL ^ reinterpret_cast<std::uintptr_t>(&seed);
}

}  // namespace kelto
