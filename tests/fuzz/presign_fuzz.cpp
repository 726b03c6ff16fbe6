// Link query strings into the strict parser and the verifier. A query that
// parses must read back the same after re-encoding (one link, one reading),
// and it verifies exactly when its signature is the real one for an
// unexpired link.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "blob/presign.hpp"
#include "fuzz_check.hpp"

namespace {

const kelto::BlobCommon kCommon{"app", "/api/files", "fuzz-secret"};
const kelto::WallClock::time_point kNow{std::chrono::seconds(1'700'000'000)};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = kelto::parse_presign_query(text);
    if (!parsed) {
        FUZZ_CHECK(parsed.error().kind() == kelto::Error::Kind::Invalid);
        return 0;
    }
    const kelto::PresignQuery& q = *parsed;

    const std::string again = "sig=" + kelto::presign_encode_key(q.sig) + "&max_bytes=" + std::to_string(q.max_bytes) +
                              "&key=" + kelto::presign_encode_key(q.key) +
                              "&expires=" + std::to_string(q.expires_epoch);
    auto reparsed = kelto::parse_presign_query(again);
    FUZZ_CHECK(reparsed.has_value());
    FUZZ_CHECK(*reparsed == q);

    for (auto method : {kelto::PresignMethod::Get, kelto::PresignMethod::Put}) {
        auto ok = kelto::verify_presign(kCommon, kelto::presign_method_text(method), q.key, q.expires_epoch,
                                        q.max_bytes, q.sig, kNow);
        FUZZ_CHECK(ok.has_value());
        auto real = kelto::presign_signature(*kCommon.signing_secret, method, q.key, q.expires_epoch, q.max_bytes);
        FUZZ_CHECK(real.has_value());
        const bool genuine = lower(q.sig) == *real && q.expires_epoch > 1'700'000'000;
        FUZZ_CHECK(*ok == genuine);
    }
    return 0;
}
