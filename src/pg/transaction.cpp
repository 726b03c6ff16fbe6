/*
 * Implements Transaction: begin sends BEGIN on an acquired or given connection and wraps it with
 * open_ set; commit and rollback clear open_, and a transaction still open when moved over or
 * destroyed discards its connection rather than letting it go back as is.
 */
#include "pg/transaction.hpp"

#include "common/db_error.hpp"

namespace kelto::pg {

asio::awaitable<Result<Transaction>> Transaction::begin(Pool& pool) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return map_db_error(std::move(conn).error());
    co_return co_await begin(std::move(*conn));
}

asio::awaitable<Result<Transaction>> Transaction::begin(PooledConn conn) {
    if (auto begun = co_await conn.execute("BEGIN"); !begun) co_return map_db_error(std::move(begun).error());
    co_return Transaction(std::move(conn));
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        if (open_) conn_.discard();
        conn_ = std::move(other.conn_);
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

Transaction::~Transaction() {
    if (open_) conn_.discard();
}

asio::awaitable<Status> Transaction::commit() {
    auto committed = co_await conn_.execute("COMMIT");
    // open_ is cleared whatever COMMIT returned, so the destructor no longer discards the
    // connection.
    open_ = false;
    if (!committed) co_return map_db_error(std::move(committed).error());
    co_return ok();
}

asio::awaitable<void> Transaction::rollback() {
    Connection& c = conn_.connection();
    // Outside the transaction already (the server ended it): nothing to do,
    // and the pool decides on the connection as usual.
    bool ended = !c.in_transaction() && !c.is_broken();
    // ended stays false on a broken connection or a failed ROLLBACK, so the connection is
    // discarded below.
    if (!ended && !c.is_broken()) ended = static_cast<bool>(co_await conn_.execute("ROLLBACK"));
    open_ = false;
    if (!ended) conn_.discard();
}

}  // namespace kelto::pg
