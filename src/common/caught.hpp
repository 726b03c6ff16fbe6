// What the exception being handled says. Every C entry (a CPython callback)
// and thread entry ends in one `catch (...)` that asks this: no exception, of
// any type, may cross into CPython or end a thread, and each entry words its
// own report from the answer.
#pragma once

namespace kelto {

struct Caught {
    bool out_of_memory = false;  // a std::bad_alloc
    // what() of a std::exception; null for anything else. Lives as long as
    // the exception, i.e. until the catch block ends.
    const char* what = nullptr;
};

// Call only inside a catch block. Never throws, never allocates.
Caught caught() noexcept;

}  // namespace kelto
