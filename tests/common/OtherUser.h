#pragma once

// Another user of this machine, for tests of what a user's programs may not
// reach: a system user made once (this needs root, as CI runs), and programs
// run as that user through runuser. Plain C++ and POSIX, for any test program.

#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kestrova::test {

inline constexpr const char* kOtherUserName = "kestrova-test-other";

// Runs `argv` (no shell) and waits: its exit code, or -1 when it did not run or was killed.
inline int runAndWait(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The other user's uid, made when missing; nothing when it cannot be had.
inline std::optional<uid_t> otherUser()
{
    if (const passwd* entry = ::getpwnam(kOtherUserName))
        return entry->pw_uid;
    if (::geteuid() != 0)
        return std::nullopt;
    runAndWait({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
        kOtherUserName});
    if (const passwd* entry = ::getpwnam(kOtherUserName))
        return entry->pw_uid;
    return std::nullopt;
}

// `command` as the other user: runuser's arguments for it.
inline std::vector<std::string> asOtherUser(std::vector<std::string> command)
{
    std::vector<std::string> argv{"runuser", "-u", kOtherUserName, "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

} // namespace kestrova::test
