#include "queue/queue.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "runtime/runtime.hpp"

namespace kelto {
namespace {

constexpr std::size_t kUuidTextChars = 36;

constexpr bool is_hyphen_position(std::size_t i) noexcept { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Kernel randomness (getrandom(2)), drawn a block at a time: one system call
// per 32 ids instead of one per id, which was a tenth of an in-memory enqueue.
// The block is the thread's own, so no lock; a child of fork() throws away the
// block its parent's thread left it, or both would hand out the same ids.
// Sixteen bytes come whole once the kernel's pool is ready; only the wait for
// that (early in boot) can be interrupted.
struct RandomBlock {
    std::array<std::uint8_t, 512> bytes{};
    std::size_t used = bytes.size();
    std::uint64_t generation = 0;
};
thread_local RandomBlock t_random;

Status fill(RandomBlock& block) {
    ssize_t got = 0;
    do {
        got = ::getrandom(block.bytes.data(), block.bytes.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(block.bytes.size())) {
        const int code = got < 0 ? errno : EIO;
        return Error::backend(std::string("random source failed: ") + std::strerror(code));
    }
    block.used = 0;
    block.generation = fork_generation();
    return ok();
}

}  // namespace

Result<Uuid> random_uuid_v4() {
    RandomBlock& block = t_random;
    if (block.used + sizeof(Uuid) > block.bytes.size() || block.generation != fork_generation()) {
        if (auto filled = fill(block); !filled) return std::move(filled).error();
    }
    Uuid id;
    std::memcpy(id.data(), block.bytes.data() + block.used, id.size());
    // Handed out once: the block keeps no copy of an id (or a lease token).
    std::memset(block.bytes.data() + block.used, 0, id.size());
    block.used += id.size();
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return id;
}

std::array<char, kUuidTextChars> uuid_chars(const Uuid& id) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<char, kUuidTextChars> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = kHex[id[i] >> 4];
        out[at++] = kHex[id[i] & 0x0f];
    }
    return out;
}

std::string uuid_text(const Uuid& id) {
    const auto chars = uuid_chars(id);
    return std::string(chars.data(), chars.size());
}

Result<JobId> JobId::random_v4() {
    auto id = random_uuid_v4();
    if (!id) return std::move(id).error();
    return JobId{*id};
}

std::optional<JobId> JobId::parse(std::string_view text) noexcept {
    if (text.size() != kUuidTextChars) return std::nullopt;
    JobId out;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        auto& byte = out.bytes[nibble / 2];
        byte = static_cast<std::uint8_t>(byte << 4 | v);
        ++nibble;
    }
    return out;
}

std::string JobId::to_string() const { return uuid_text(bytes); }

std::size_t JobIdHash::operator()(const JobId& id) const noexcept {
    // Ids are random (or a digest, for scheduled firings): any 8 bytes hash well.
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < 8; ++i) h = (h << 8) | id.bytes[8 + i];
    return static_cast<std::size_t>(h ^ (h >> 29));
}

std::string_view job_status_name(JobStatus status) noexcept {
    switch (status) {
        case JobStatus::Available: return "available";
        case JobStatus::Leased: return "leased";
        case JobStatus::Done: return "done";
        case JobStatus::Dead: return "dead";
    }
    return "available";
}

std::optional<JobStatus> job_status_from_name(std::string_view name) noexcept {
    for (auto s : {JobStatus::Available, JobStatus::Leased, JobStatus::Done, JobStatus::Dead})
        if (job_status_name(s) == name) return s;
    return std::nullopt;
}

}  // namespace kelto
