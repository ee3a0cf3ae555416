/*
 * Forwards calls to SQLite through a connection, the statements prepared on it and a scope-bound
 * transaction. A connection fills a statement in prepare(); the caller then binds, steps, reads
 * columns of the current row and resets before the next run. Mostly, a missing handle is answered
 * with SQLITE_MISUSE instead of reaching SQLite. The transaction sends its BEGIN, END and ROLLBACK
 * through the connection's exec() and writes failures to the system log, since its constructor and
 * destructor return nothing.
 */
#include "OrvelDB/ODBSQLite.h"

#include <sqlite3.h>

#include <utility>

#include "platform/SystemLog.h"

// ---- Statement ----

ODBSQLiteStatement::~ODBSQLiteStatement() { finalize(); }

ODBSQLiteStatement::ODBSQLiteStatement(ODBSQLiteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

ODBSQLiteStatement& ODBSQLiteStatement::operator=(ODBSQLiteStatement&& other) noexcept {
    // Without this test a self-move would finalize the very statement it is meant to keep.
    if (this != &other) {
        finalize();
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

int ODBSQLiteStatement::bindText(int index, std::string_view text) {
    if (!statement_) return SQLITE_MISUSE;
    return sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
}

int ODBSQLiteStatement::bindTextNoCopy(int index, std::string_view text) {
    if (!statement_) return SQLITE_MISUSE;
    // An empty view may have no data pointer, which SQLite would bind as NULL.
    return sqlite3_bind_text64(statement_, index, text.data() ? text.data() : "", text.size(),
                               SQLITE_STATIC, SQLITE_UTF8);
}

int ODBSQLiteStatement::bindInt64(int index, int64_t value) {
    return statement_ ? sqlite3_bind_int64(statement_, index, value) : SQLITE_MISUSE;
}

// Busy, constraint and other failures all become Error; the detail has to be read from the
// connection's errorMessage() before another call on it replaces the message.
ODBSQLiteStatement::Step ODBSQLiteStatement::step() {
    if (!statement_) return Step::Error;
    switch (sqlite3_step(statement_)) {
        case SQLITE_ROW:
            return Step::Row;
        case SQLITE_DONE:
            return Step::Done;
        default:
            return Step::Error;
    }
}

std::string_view ODBSQLiteStatement::columnText(int column) {
    // The text is fetched before its length: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then counts the converted UTF-8 bytes. A NULL column gives an empty
    // view, the same as an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (!text) return {};
    return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

int64_t ODBSQLiteStatement::columnInt64(int column) {
    return sqlite3_column_int64(statement_, column);
}

// SQLite returns the error of the preceding step here, so a code other than OK does not mean the
// reset failed. Bindings survive it; clearBindings() sets them to NULL.
int ODBSQLiteStatement::reset() { return statement_ ? sqlite3_reset(statement_) : SQLITE_MISUSE; }

int ODBSQLiteStatement::clearBindings() {
    return statement_ ? sqlite3_clear_bindings(statement_) : SQLITE_MISUSE;
}

void ODBSQLiteStatement::finalize() {
    // The member is nulled as the handle is handed over, so a repeated call, or the destructor
    // after an explicit call, does nothing.
    if (statement_) sqlite3_finalize(std::exchange(statement_, nullptr));
}

// ---- Connection ----

ODBSQLiteConnection::~ODBSQLiteConnection() { close(); }

int ODBSQLiteConnection::open(const std::string& path) {
    close();
    // No shared cache, no URI names: the path is a plain file name. Each
    // connection is used by one queue at a time, so SQLite's own mutexes
    // are not needed (NOMUTEX).
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands back a handle even when opening fails, and it must still be closed.
    // Afterwards errorMessage() can only say "no open connection", so the returned code is what
    // tells the cause.
    if (rc != SQLITE_OK) close();
    return rc;
}

int ODBSQLiteConnection::openForReading(const std::string& path) {
    close();
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) close();
    return rc;
}

int ODBSQLiteConnection::exec(const char* sql) {
    if (!db_) return SQLITE_MISUSE;
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int ODBSQLiteConnection::prepare(const char* sql, ODBSQLiteStatement& statement) {
    // Frees whatever the statement held, which would leak once its pointer is overwritten. After a
    // failed prepare the statement is therefore empty, not still the old one.
    statement.finalize();
    if (!db_) return SQLITE_MISUSE;
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement.statement_,
                              nullptr);
}

std::string ODBSQLiteConnection::errorMessage() const {
    if (!db_) return "no open connection";
    const char* message = sqlite3_errmsg(db_);
    return message ? message : "";
}

// SQLite turns autocommit off at BEGIN and on again at commit or rollback, including a rollback it
// performs by itself after some errors.
bool ODBSQLiteConnection::inTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

int64_t ODBSQLiteConnection::lastInsertRowID() const {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

void ODBSQLiteConnection::close() {
    // sqlite3_close_v2 would leave a zombie while statements are alive;
    // the owners finalize theirs first, so plain close succeeds.
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// ---- Transaction ----

ODBSQLiteTransaction::ODBSQLiteTransaction(ODBSQLiteConnection& connection, const char* what)
    : connection_(connection), what_(what) {
    // BEGIN fails when a transaction is already open on the connection. begun_ then stays false,
    // so neither end() nor rollBack() touches the outer transaction.
    int rc = connection_.exec("BEGIN Transaction");
    begun_ = rc == SQLITE_OK;
    if (!begun_) {
        platform::systemLogf("BEGIN Transaction in %s failed with err %d, %s", what_, rc,
                             connection_.errorMessage().c_str());
    }
}

ODBSQLiteTransaction::~ODBSQLiteTransaction() { end(); }

void ODBSQLiteTransaction::rollBack() {
    if (ended_) return;
    ended_ = true;
    committed_ = false;
    // SQLite may already have rolled back after an error; a ROLLBACK then would itself fail and
    // log a misleading line.
    if (begun_ && connection_.inTransaction()) {
        int rc = connection_.exec("ROLLBACK Transaction");
        if (rc != SQLITE_OK) {
            platform::systemLogf("ROLLBACK Transaction in %s failed with err %d, %s", what_, rc,
                                 connection_.errorMessage().c_str());
        }
    }
}

bool ODBSQLiteTransaction::end() {
    if (ended_) return committed_;
    ended_ = true;
    if (!begun_) return committed_ = false;
    int rc = connection_.exec("END Transaction");
    committed_ = rc == SQLITE_OK;
    // Logged before the ROLLBACK below, which would replace the connection's error message. A busy
    // database, for example, can refuse the commit and keep the transaction open.
    if (!committed_) {
        platform::systemLogf("END Transaction in %s failed with err %d, %s", what_, rc,
                             connection_.errorMessage().c_str());
        // Some failures leave the transaction open; never leave it so.
        if (connection_.inTransaction()) connection_.exec("ROLLBACK Transaction");
    }
    return committed_;
}
