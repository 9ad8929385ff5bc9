#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace kestrova::devstack {

struct DatabaseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One SQLite connection shared by the server's threads; every statement and
// every transaction runs under one lock, which is plenty for a development server.
class SqliteDb {
public:
    using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
    using Row = std::vector<Value>;

    explicit SqliteDb(const std::string& path);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void exec(const std::string& sql);
    std::vector<Row> query(const std::string& sql, std::initializer_list<Value> params = {});
    // Returns the number of rows changed.
    int execute(const std::string& sql, std::initializer_list<Value> params = {});

    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back when it throws.
    // A transaction opened inside another one joins the outer one.
    template <typename F>
    auto transaction(F&& body)
    {
        std::lock_guard lock(m_mutex);
        if (m_depth > 0)
            return body();
        exec("BEGIN IMMEDIATE");
        struct Depth {
            int& d;
            Depth(int& d) : d(d) { ++d; }
            ~Depth() { --d; }
        };
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                {
                    Depth depth(m_depth);
                    body();
                }
                exec("COMMIT");
            } else {
                auto result = [&] {
                    Depth depth(m_depth);
                    return body();
                }();
                exec("COMMIT");
                return result;
            }
        } catch (...) {
            exec("ROLLBACK");
            throw;
        }
    }

    static std::optional<std::string> text(const Value& v);
    static std::int64_t integer(const Value& v);
    static double real(const Value& v);

private:
    sqlite3* m_db = nullptr;
    std::recursive_mutex m_mutex;
    int m_depth = 0;
};

} // namespace kestrova::devstack
