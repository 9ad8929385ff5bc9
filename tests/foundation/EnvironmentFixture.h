/*
 * Gives each test a temporary folder and lets it set or unset environment variables. The first
 * change to each name records the value that name had before, and TearDown puts that value back or
 * removes the variable again.
 */
#pragma once

#include <QByteArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace kestrova::test {

// A temporary folder plus environment changes that are undone after the test.
class EnvironmentFixture : public ::testing::Test {
protected:
    void setEnv(const char* name, const QByteArray& value)
    {
        // Only the first change to a name is saved, so repeated setEnv or unsetEnv calls still
        // restore the value from before the test.
        if (!m_saved.count(name))
            m_saved[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        qputenv(name, value);
    }
    void unsetEnv(const char* name)
    {
        if (!m_saved.count(name))
            m_saved[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        qunsetenv(name);
    }
    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                qputenv(name.c_str(), *value);
            else
                qunsetenv(name.c_str());
        }
    }
    QTemporaryDir m_dir;

private:
    std::map<std::string, std::optional<QByteArray>> m_saved;
};

} // namespace kestrova::test
