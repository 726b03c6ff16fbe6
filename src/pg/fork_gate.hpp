// fork() copies every lock in the state it finds it in, and a child has only
// the thread that forked. A runtime thread caught by a fork inside libpq's
// connection set-up (its thread lock around the user-name lookup, OpenSSL
// during TLS and SCRAM, Kerberos) or inside the resolver (getaddrinfo, which
// may load NSS modules) leaves the child a lock nobody will ever release,
// and the child's first connection hangs on it. Those calls run inside a
// ForkGate, which a fork waits to empty before it goes ahead; libpq's own
// thread lock is replaced by one the fork takes as well.
#pragma once

namespace kelto::pg {

// Held around one call that may take such a lock, never across a
// suspension. Nestable on one thread. Entering waits while a fork is under
// way (a few milliseconds, as long as the fork itself). Thread-safe.
class ForkGate {
public:
    ForkGate() noexcept;
    ~ForkGate();
    ForkGate(const ForkGate&) = delete;
    ForkGate& operator=(const ForkGate&) = delete;
};

}  // namespace kelto::pg
