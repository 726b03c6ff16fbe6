/*
 * Turns passwords into Argon2 PHC strings and checks passwords against stored ones, using phc.hpp
 * for the text and the argon2 library for the computation. Hashing draws a salt, runs compute with
 * the baseline parameters and encodes the result. Verification parses the stored string through
 * parse_argon2_hash and refuses it when argon2_ceiling_passed names a ceiling. It then recomputes
 * with the stored type, version, parameters and salt, and compares the result in constant time.
 * Each return and exception handler in the blocking functions cleanses the caller's password copy.
 * needs_rehash reuses the same parameter parsing and ceiling check but never reads the version.
 */
#include "auth/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>
#include <exception>

#include "auth/argon2_memory.hpp"
#include "auth/secrets.hpp"

namespace kelto::auth {
namespace {

// Exact, case-sensitive match on the PHC identifier; anything else yields nullopt, which
// parse_argon2_hash reports as an unsupported algorithm.
std::optional<Argon2Type> type_of(std::string_view id) {
    if (id == "argon2id") return Argon2Type::Id;
    if (id == "argon2i") return Argon2Type::I;
    if (id == "argon2d") return Argon2Type::D;
    return std::nullopt;
}

// The switch names all three enumerators, so the final return is reached only by a value outside
// them.
argon2_type to_lib(Argon2Type t) {
    switch (t) {
        case Argon2Type::D: return Argon2_d;
        case Argon2Type::I: return Argon2_i;
        case Argon2Type::Id: return Argon2_id;
    }
    return Argon2_id;
}

// One Argon2 computation into `out` (its size is the output length). Runs in
// the calling thread only (threads = 1): lanes change the result, threads do
// not, and the caller's pool already bounds how many run at once.
int compute(Argon2Type type, std::uint32_t version, Argon2Params params, std::string& password,
            const ByteVec& salt, ByteVec& out) {
    // Value-initialised, so the secret and associated-data pointers stay null with zero length,
    // and only the fields set below take part.
    argon2_context ctx{};
    ctx.out = out.data();
    // The output length is kOutputBytes when hashing, or the stored output's size when verifying,
    // which the ceiling check has already held to 4..64 bytes.
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = reinterpret_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());  // read only without ARGON2_FLAG_CLEAR_*
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = params.t_cost;
    ctx.m_cost = params.m_cost;
    ctx.lanes = params.p_cost;
    ctx.threads = 1;
    // On verify this is the stored hash's version, 16 or 19, so a v=16 hash is recomputed with
    // that older algorithm and can still match.
    ctx.version = version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    // The matrix comes from a pool that reuses warm memory (argon2_memory.hpp).
    ctx.allocate_cbk = &MatrixPool::argon2_allocate;
    ctx.free_cbk = &MatrixPool::argon2_free;
    // Returns an argon2 status code; both callers give up on anything but ARGON2_OK without
    // reading `out`.
    return argon2_ctx(&ctx, to_lib(type));
}

// Cleanses size() bytes in place in a way the compiler cannot drop as a dead store; spare capacity
// beyond size() is not touched.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }
void wipe(ByteVec& v) { OPENSSL_cleanse(v.data(), v.size()); }

}  // namespace

// Each of m, t and p may appear once, in any order, and any other name is refused rather than
// ignored. For "m=65536,t=3" the result is m 65536, t 3, and p 1 from the baseline.
Result<Argon2Params> parse_argon2_params(const PhcString& phc) {
    std::optional<std::uint32_t> m, t, p;
    for (const auto& [name, value] : phc.params) {
        // Points at the optional this name fills, so the duplicate and decimal checks below serve
        // all three names.
        std::optional<std::uint32_t>* slot = name == "m" ? &m : name == "t" ? &t : name == "p" ? &p : nullptr;
        if (slot == nullptr) return Error::invalid("unrecognised parameter '" + name + "'");
        if (slot->has_value()) return Error::invalid("parameter '" + name + "' given twice");
        *slot = parse_phc_decimal(value);
        if (!slot->has_value()) return Error::invalid("parameter '" + name + "' is not a decimal number");
    }
    Argon2Params out{m.value_or(argon2_default_params.m_cost), t.value_or(argon2_default_params.t_cost),
                     p.value_or(argon2_default_params.p_cost)};
    // These are limits Argon2 itself defines, checked after defaults are applied so a missing
    // field is never refused.
    if (out.t_cost < ARGON2_MIN_TIME) return Error::invalid("t must be at least 1");
    if (out.p_cost < ARGON2_MIN_LANES || out.p_cost > ARGON2_MAX_LANES)
        return Error::invalid("p must be between 1 and 16777215");
    // Argon2 needs at least eight blocks per lane: with p=4, m must be 32 or more.
    if (std::uint64_t{out.m_cost} < 8ull * out.p_cost) return Error::invalid("m must be at least 8 times p");
    return out;
}

std::optional<std::string> argon2_ceiling_passed(const Argon2Params& params, std::optional<std::size_t> salt_bytes,
                                                 std::optional<std::size_t> output_bytes) {
    auto above = [](const char* what, std::uint64_t value, std::uint64_t max, const char* unit) {
        return std::string(what) + " is " + std::to_string(value) + unit + "; max is " + std::to_string(max) + unit;
    };
    auto outside = [](const char* what, std::size_t value, std::size_t min, std::size_t max) {
        return std::string(what) + " is " + std::to_string(value) + " bytes; must be " + std::to_string(min) + " to " +
               std::to_string(max) + " bytes";
    };
    // Both factors are 32-bit, so the product fits in 64 bits. m=1048576 with t=4 gives 4194304,
    // exactly kMaxVerifyWorkKib and allowed; t=5 passes the ceiling.
    const std::uint64_t work = std::uint64_t{params.m_cost} * params.t_cost;
    // The order decides which ceiling the message names when several are passed: t=40 together
    // with p=100 reports only t.
    if (params.t_cost > kMaxVerifyTimeCost) return above("t", params.t_cost, kMaxVerifyTimeCost, "");
    if (params.p_cost > kMaxVerifyParallelism) return above("p", params.p_cost, kMaxVerifyParallelism, "");
    if (params.m_cost > kMaxVerifyMemoryKib) return above("m", params.m_cost, kMaxVerifyMemoryKib, " KiB");
    if (work > kMaxVerifyWorkKib) return above("m*t", work, kMaxVerifyWorkKib, " KiB");
    // Lengths are checked only when the caller knows them; needs_rehash passes nullopt for an
    // absent salt or hash.
    if (salt_bytes && (*salt_bytes < kMinSaltBytes || *salt_bytes > kMaxSaltBytes))
        return outside("salt", *salt_bytes, kMinSaltBytes, kMaxSaltBytes);
    if (output_bytes && (*output_bytes < kMinOutputBytes || *output_bytes > kMaxOutputBytes))
        return outside("output", *output_bytes, kMinOutputBytes, kMaxOutputBytes);
    return std::nullopt;
}

Result<Argon2Hash> parse_argon2_hash(std::string_view text) {
    auto phc = parse_phc(text);
    if (!phc) return std::move(phc).error();
    auto type = type_of(phc->id);
    if (!type) return Error::invalid("unsupported algorithm '" + phc->id + "'");
    // A string without a v= field is read as version 19.
    std::uint32_t version = phc->version.value_or(kArgon2Version);
    if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13)
        return Error::invalid("unsupported version " + std::to_string(version));
    auto params = parse_argon2_params(*phc);
    if (!params) return std::move(params).error();
    // Salt and hash move out of the parsed PHC; either may be nullopt, which
    // verify_password_blocking answers with false.
    return Argon2Hash{*type, version, *params, std::move(phc->salt), std::move(phc->hash)};
}

// Takes the password by value so this function owns the copy it cleanses on every return.
Result<std::string> hash_password_blocking(std::string password) {
    try {
        ByteVec salt(kSaltBytes);
        // A failed random source ends the call before Argon2 runs.
        if (auto st = fill_random(salt); !st) {
            wipe(password);
            return Error::backend("hash task failed: " + st.error().message());
        }
        ByteVec out(kOutputBytes);
        int rc = compute(Argon2Type::Id, kArgon2Version, argon2_default_params, password, salt, out);
        wipe(password);
        if (rc != ARGON2_OK) return Error::backend(std::string("argon2 hashing failed: ") + argon2_error_message(rc));
        PhcString phc;
        phc.id = "argon2id";
        phc.version = kArgon2Version;
        // Written in m, t, p order. With the 16-byte salt (22 Base64 characters) and 32-byte
        // output (43), "$argon2id$v=19$m=19456,t=2,p=1$" (31 characters), plus 22, one '$' and 43
        // more, makes the 97-character string.
        phc.params = {{"m", std::to_string(argon2_default_params.m_cost)},
                      {"t", std::to_string(argon2_default_params.t_cost)},
                      {"p", std::to_string(argon2_default_params.p_cost)}};
        phc.salt = std::move(salt);
        // Copied rather than moved so the local buffer can be cleansed right after.
        phc.hash = out;
        wipe(out);
        return encode_phc(phc);
    } catch (const std::exception& e) {
        wipe(password);
        return Error::backend(std::string("hash task failed: ") + e.what());
    }
}

Result<bool> verify_password_blocking(std::string password, std::string stored) {
    try {
        auto parsed = parse_argon2_hash(stored);
        if (!parsed) {
            wipe(password);
            return Error::invalid("malformed password hash: " + parsed.error().message());
        }
        // Nothing to compare against: no password can be shown to match.
        if (!parsed->salt || !parsed->output) {
            wipe(password);
            return false;
        }
        // More than we agree to spend: say so rather than answer no, or a
        // user whose hash came from a costlier configuration could never
        // log in without anyone learning why.
        if (auto passed = argon2_ceiling_passed(parsed->params, parsed->salt->size(), parsed->output->size())) {
            wipe(password);
            return Error::invalid("password hash exceeds a verification ceiling: " + *passed);
        }
        // Sized to the stored output, so the recomputed hash has exactly the length being
        // compared.
        ByteVec out(parsed->output->size());
        int rc = compute(parsed->type, parsed->version, parsed->params, password, *parsed->salt, out);
        wipe(password);
        if (rc != ARGON2_OK) return Error::backend("argon2 verification failed");
        // CRYPTO_memcmp takes the same time wherever the bytes differ; both buffers hold
        // out.size() bytes by construction.
        bool equal = CRYPTO_memcmp(out.data(), parsed->output->data(), out.size()) == 0;
        wipe(out);
        return equal;
    } catch (const std::exception& e) {
        wipe(password);
        return Error::backend(std::string("verify task failed: ") + e.what());
    }
}

bool needs_rehash(std::string_view stored) noexcept {
    try {
        auto phc = parse_phc(stored);
        if (!phc) return true;
        // Any variant other than argon2id, including well-formed argon2i or argon2d hashes, is due
        // for replacement.
        if (phc->id != "argon2id") return true;
        auto params = parse_argon2_params(*phc);
        if (!params) return true;
        // Turns an absent salt or hash into an absent length, so argon2_ceiling_passed skips that
        // check.
        auto size = [](const std::optional<ByteVec>& v) { return v ? std::optional(v->size()) : std::nullopt; };
        if (argon2_ceiling_passed(*params, size(phc->salt), size(phc->hash))) return true;  // verify refuses it
        // Only m and t are compared, each on its own. m=65536 with t=1 still needs a rehash
        // because t is below 2, while costs above the baseline and within the ceilings do not.
        return params->m_cost < argon2_default_params.m_cost || params->t_cost < argon2_default_params.t_cost;
    } catch (...) {
        return true;  // only allocation can throw here; a hash we cannot read is worth replacing
    }
}

}  // namespace kelto::auth
