// Random names, so that tests sharing a database, a directory or a server
// (a suite's run, or runs side by side) never meet each other's data.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace kelto::test {

// `len` random lower-case letters and digits: valid in a namespace, a key, a
// file name and an unquoted SQL identifier after a letter.
inline std::string random_namespace(std::size_t len) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string out;
    for (std::size_t i = 0; i < len; ++i) out.push_back(kAlphabet[pick(rng)]);
    return out;
}

}  // namespace kelto::test
