#include "ratelimit/fail_open.hpp"

namespace kelto {

bool resolve_fail_open(FailOpen flag, bool instance_default) noexcept {
    switch (flag) {
        case FailOpen::Allow: return true;
        case FailOpen::Deny: return false;
        case FailOpen::InstanceDefault: break;
    }
    return instance_default;
}

Decision fail_open_decision(const Limit& limit) noexcept {
    Decision d;
    d.allowed = true;
    d.limit = limit.max;
    d.remaining = limit.max;
    d.reset_after = limit.per;
    return d;
}

Result<Decision> apply_fail_open(Result<Decision> outcome, const Limit& limit, bool fail_open) {
    if (outcome || !fail_open) return outcome;
    const auto kind = outcome.error().kind();
    // Only storage trouble may be papered over; a bad argument is the caller's to see.
    if (kind == Error::Kind::Unavailable || kind == Error::Kind::Backend) return fail_open_decision(limit);
    return outcome;
}

}  // namespace kelto
