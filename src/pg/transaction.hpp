// A transaction on one pooled connection: begun, then ended by its outcome,
// committed when that holds a value and rolled back otherwise. Every way out
// leaves no transaction open on a pooled connection:
//
//   auto tx = co_await pg::Transaction::begin(*pool_);   // Result<Transaction>, mapped
//   if (!tx) co_return tx.error();
//   co_return co_await tx->finish(co_await nack_in(*tx, lease));
//
// - finish(outcome) commits an outcome that holds a value (a failed commit
//   becomes the outcome, mapped) and rolls back one that holds an error,
//   which it returns unchanged;
// - a rollback is sent only on a connection that can take it (connected,
//   nothing in flight, inside the transaction); a connection that cannot, or
//   whose rollback fails, is closed instead, which ends the transaction on
//   the server just the same;
// - a Transaction dropped before it ended (its coroutine abandoned by
//   cancellation, say) closes its connection: nothing that needs a round trip
//   can run in a destructor. A statement abandoned mid-way leaves the
//   connection broken, so the same holds when cancellation ends a statement
//   with a failure.
// This is the pool's own rule for reuse (only a connection idle outside any
// transaction goes back), applied at once.
//
// Move-only; use from one task at a time, like the PooledConn it holds.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <utility>

#include "common/error.hpp"
#include "pg/pool.hpp"

namespace kelto::pg {

class Transaction {
public:
    // Takes a connection of the pool and sends BEGIN. Fails, mapped by
    // map_db_error, as Pool::acquire and Connection::execute do.
    static asio::awaitable<Result<Transaction>> begin(Pool& pool);
    // Sends BEGIN on a connection already held (one the caller set up
    // first). Fails as Connection::execute, mapped; the connection is then
    // released as PooledConn's destructor would.
    static asio::awaitable<Result<Transaction>> begin(PooledConn conn);

    Transaction(Transaction&& other) noexcept
        : conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)) {}
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Closes the connection when the transaction did not end (see above).
    ~Transaction();

    // Statements inside the transaction, as on the connection (same
    // failures, not mapped: a caller may need the SQLSTATE).
    asio::awaitable<DbResult<Rows>> query(std::string sql, Params params) {
        return conn_.query(std::move(sql), std::move(params));
    }
    template <class... P>
        requires(!is_params_list_v<P...>)
    asio::awaitable<DbResult<Rows>> query(std::string sql, P&&... p) {
        return conn_.query(std::move(sql), params(std::forward<P>(p)...));
    }
    asio::awaitable<DbStatus> execute(std::string sql) { return conn_.execute(std::move(sql)); }

    // Ends the transaction by `outcome` (see above). Call once; the
    // transaction is over afterwards whatever happened.
    template <class T>
    asio::awaitable<Result<T>> finish(Result<T> outcome) {
        if (!outcome) {
            co_await rollback();
            co_return outcome;
        }
        if (auto committed = co_await commit(); !committed) co_return std::move(committed).error();
        co_return outcome;
    }

    // COMMIT. Fails, mapped, as Connection::execute; the connection then
    // goes back to the pool only if the server ended the transaction.
    asio::awaitable<Status> commit();
    // ROLLBACK, or closing the connection when it cannot be rolled back
    // (see above). Never fails.
    asio::awaitable<void> rollback();

    Connection& connection() noexcept { return conn_.connection(); }

private:
    explicit Transaction(PooledConn conn) noexcept : conn_(std::move(conn)), open_(true) {}

    PooledConn conn_;
    bool open_ = false;  // BEGIN went through and neither end has run
};

}  // namespace kelto::pg
