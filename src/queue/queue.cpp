/*
 * Builds, parses and prints job ids, hashes them for unordered containers, and maps job statuses
 * to and from their stored names; the reverse lookup goes through job_status_name, so the two
 * mappings cannot disagree.
 */
#include "queue/queue.hpp"

namespace kelto {

Result<JobId> JobId::random_v4() {
    auto id = random_uuid_v4();
    // A failing random source is passed on as this call's error.
    if (!id) return std::move(id).error();
    return JobId{*id};
}

std::optional<JobId> JobId::parse(std::string_view text) noexcept {
    auto id = parse_uuid(text);
    if (!id) return std::nullopt;
    return JobId{*id};
}

std::string JobId::to_string() const { return uuid_text(bytes); }

std::size_t JobIdHash::operator()(const JobId& id) const noexcept {
    // Ids are random (or a digest, for scheduled firings): any 8 bytes hash well.
    std::uint64_t h = 0;
    // Reads bytes 8 to 15 as one big-endian 64-bit value, then folds its high bits into the low
    // ones with the shift of 29.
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
    // Reached only for a value outside the four enumerators.
    return "available";
}

std::optional<JobStatus> job_status_from_name(std::string_view name) noexcept {
    for (auto s : {JobStatus::Available, JobStatus::Leased, JobStatus::Done, JobStatus::Dead})
        if (job_status_name(s) == name) return s;
    return std::nullopt;
}

}  // namespace kelto
