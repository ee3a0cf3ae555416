// A thin wrapper over the SQLite C API for the SQLite-backed database and
// views: the only code that includes sqlite3.h.
//
// Neither class locks: a connection and its statements are used by one
// queue at a time (the database's access queue or a view's queue). Results
// are SQLite's own result codes, for log lines; kODBSQLiteOK is success.
// Values always go in as bound parameters, never spliced into SQL text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

inline constexpr int kODBSQLiteOK = 0;

// One prepared statement; finalized when the object goes. Move-only.
class ODBSQLiteStatement {
  public:
    enum class Step { Row, Done, Error };

    ODBSQLiteStatement() = default;
    ~ODBSQLiteStatement();
    ODBSQLiteStatement(ODBSQLiteStatement&& other) noexcept;
    ODBSQLiteStatement& operator=(ODBSQLiteStatement&& other) noexcept;
    ODBSQLiteStatement(const ODBSQLiteStatement&) = delete;
    ODBSQLiteStatement& operator=(const ODBSQLiteStatement&) = delete;

    bool isPrepared() const { return statement_ != nullptr; }

    // Binds the text (copied by SQLite) to the 1-based parameter.
    int bindText(int index, std::string_view text);
    // Binds the text without a copy: it must stay unchanged until the
    // statement is reset or bound again.
    int bindTextNoCopy(int index, std::string_view text);
    int bindInt64(int index, int64_t value);
    Step step();
    // Columns of the current row (0-based); valid until the next step.
    std::string_view columnText(int column);
    int64_t columnInt64(int column);
    // Makes the statement ready to run again with new bindings.
    int reset();
    int clearBindings();
    void finalize();

  private:
    friend class ODBSQLiteConnection;
    sqlite3_stmt* statement_ = nullptr;
};

// One connection to one file; closed when the object goes (finalize its
// statements first). Move-only.
class ODBSQLiteConnection {
  public:
    ODBSQLiteConnection() = default;
    ~ODBSQLiteConnection();
    ODBSQLiteConnection(const ODBSQLiteConnection&) = delete;
    ODBSQLiteConnection& operator=(const ODBSQLiteConnection&) = delete;

    // Opens (creating when missing) the file for reading and writing.
    int open(const std::string& path);
    // Opens an existing file for reading only.
    int openForReading(const std::string& path);
    bool isOpen() const { return db_ != nullptr; }
    // Runs SQL that takes no parameters (schema, pragmas, transactions).
    int exec(const char* sql);
    int prepare(const char* sql, ODBSQLiteStatement& statement);
    // SQLite's message for the last failure of this connection.
    std::string errorMessage() const;
    // True while a transaction begun on this connection is open.
    bool inTransaction() const;
    // The rowid of the row the last successful INSERT added.
    int64_t lastInsertRowID() const;
    void close();

  private:
    sqlite3* db_ = nullptr;
};

// "BEGIN Transaction" now and "END Transaction" when the object goes, on
// every path out of the scope (a failed commit is rolled back, so nothing
// stays open). committed() tells whether the end succeeded; `what` names
// the caller in log lines.
class ODBSQLiteTransaction {
  public:
    ODBSQLiteTransaction(ODBSQLiteConnection& connection, const char* what);
    ~ODBSQLiteTransaction();
    ODBSQLiteTransaction(const ODBSQLiteTransaction&) = delete;
    ODBSQLiteTransaction& operator=(const ODBSQLiteTransaction&) = delete;

    bool begun() const { return begun_; }
    // Ends the transaction now; true when it was committed. Later calls
    // and the destructor do nothing.
    bool end();
    // Ends the transaction now without keeping its changes. Later calls of
    // end() answer false; the destructor does nothing.
    void rollBack();

  private:
    ODBSQLiteConnection& connection_;
    const char* what_;
    bool begun_ = false;
    bool ended_ = false;
    bool committed_ = false;
};
