#include "SqliteDb.h"

#include <sqlite3.h>

namespace kestrova::devstack {

namespace {

// Owns a prepared statement so it is finalized on every way out, including an exception from
// check. SQLite treats finalizing a null statement as a no-op.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// ROW and DONE are normal step results, so one check serves prepare, bind and step alike.
void check(sqlite3* db, int rc, const std::string& what)
{
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw DatabaseError(what + ": " + sqlite3_errmsg(db));
}

} // namespace

SqliteDb::SqliteDb(const std::string& path)
{
    // FULLMUTEX also serializes the connection inside SQLite, and CREATE makes the file when it
    // does not exist.
    const int rc = sqlite3_open_v2(path.c_str(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, so its message is read and the
        // handle is closed. A null handle only follows a memory failure.
        const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw DatabaseError("Cannot open database " + path + ": " + message);
    }
    // Waits up to five seconds on a lock held by another connection instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, 5000);
    // WAL lets readers carry on while one writer writes, and NORMAL syncs less often under WAL.
    // SQLite leaves foreign keys off by default, so they must be turned on for each connection.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
}

SqliteDb::~SqliteDb()
{
    sqlite3_close(m_db);
}

void SqliteDb::exec(const std::string& sql)
{
    std::lock_guard lock(m_mutex);
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw DatabaseError(message + " in: " + sql);
    }
}

std::vector<SqliteDb::Row> SqliteDb::query(const std::string& sql, std::initializer_list<Value> params)
{
    std::lock_guard lock(m_mutex);
    Statement s;
    check(m_db, sqlite3_prepare_v2(m_db, sql.c_str(), -1, &s.stmt, nullptr), "prepare");
    // SQLite numbers placeholders from 1, taken here in the order the parameters are given.
    int index = 1;
    for (const Value& p : params) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(p))
            rc = sqlite3_bind_null(s.stmt, index);
        else if (auto i = std::get_if<std::int64_t>(&p))
            rc = sqlite3_bind_int64(s.stmt, index, *i);
        else if (auto d = std::get_if<double>(&p))
            rc = sqlite3_bind_double(s.stmt, index, *d);
        else {
            const auto& t = std::get<std::string>(p);
            // SQLITE_TRANSIENT makes SQLite copy the text at bind time. The explicit length keeps
            // any embedded zero bytes.
            rc = sqlite3_bind_text(s.stmt, index, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        }
        check(m_db, rc, "bind");
        ++index;
    }
    std::vector<Row> rows;
    for (;;) {
        const int rc = sqlite3_step(s.stmt);
        // DONE ends the loop; any other code that is not ROW throws inside check.
        if (rc == SQLITE_DONE)
            break;
        check(m_db, rc, "step");
        Row row;
        const int columns = sqlite3_column_count(s.stmt);
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(s.stmt, c)) {
            case SQLITE_NULL: row.emplace_back(nullptr); break;
            case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(s.stmt, c))); break;
            case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(s.stmt, c)); break;
            // Text and blob columns both become strings, cut to the reported byte count so that
            // embedded zero bytes survive.
            default: {
                const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, c));
                row.emplace_back(std::string(data ? data : "", sqlite3_column_bytes(s.stmt, c)));
            }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

int SqliteDb::execute(const std::string& sql, std::initializer_list<Value> params)
{
    std::lock_guard lock(m_mutex);
    // query takes the recursive lock again. Holding it here stops another thread's statement from
    // changing sqlite3_changes between the two calls.
    query(sql, params);
    return sqlite3_changes(m_db);
}

// Integers come back as their decimal text, so 42 gives "42"; null and double give no value.
std::optional<std::string> SqliteDb::text(const Value& v)
{
    if (auto t = std::get_if<std::string>(&v))
        return *t;
    if (auto i = std::get_if<std::int64_t>(&v))
        return std::to_string(*i);
    return std::nullopt;
}

// Doubles are truncated toward zero, so 2.9 gives 2; null and text give 0.
std::int64_t SqliteDb::integer(const Value& v)
{
    if (auto i = std::get_if<std::int64_t>(&v))
        return *i;
    if (auto d = std::get_if<double>(&v))
        return static_cast<std::int64_t>(*d);
    return 0;
}

// Integers widen to double; null and text give 0.0.
double SqliteDb::real(const Value& v)
{
    if (auto d = std::get_if<double>(&v))
        return *d;
    if (auto i = std::get_if<std::int64_t>(&v))
        return static_cast<double>(*i);
    return 0.0;
}

} // namespace kestrova::devstack
