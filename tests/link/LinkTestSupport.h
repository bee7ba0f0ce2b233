#pragma once

// Helpers for the Link area tests: private area names that never touch a user's real Link area,
// and child processes that always end.

#include "link/LinkArea.h"
#include "link/SharedMemory.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace linktest
{
// A "HALVORA_LINK" value private to this test process.
inline std::string privateVariableValue (std::string_view tag)
{
    return "test-" + std::to_string (static_cast<long> (getpid())) + "-" + std::string (tag);
}

// The object name of a private area; the object is removed before and after the test.
class ScopedAreaName
{
public:
    explicit ScopedAreaName (std::string_view tag)
        : variableValue (privateVariableValue (tag)), objectName (linkAreaObjectName (variableValue.c_str()).value())
    {
        removeSharedMemory (objectName);
    }
    ~ScopedAreaName() { removeSharedMemory (objectName); }

    ScopedAreaName (const ScopedAreaName&) = delete;
    ScopedAreaName& operator= (const ScopedAreaName&) = delete;

    const std::string variableValue;
    const std::string objectName;
};

// Runs `body` in a forked child that ends with _exit(body's result), or 99 on an exception. The
// child never returns into the test framework and dies with its parent (Linux).
inline pid_t forkChild (const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
#if defined(__linux__)
    prctl (PR_SET_PDEATHSIG, SIGKILL);
#endif
    int result = 99;
    try
    {
        result = body();
    }
    catch (...)
    {
    }
    _exit (result);
}

// Waits for the child; after `timeout` it is killed. Returns its exit code, or -1 when it did
// not exit normally (killed, crashed, timed out).
inline int waitChild (pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid (pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill (pid, SIGKILL);
            waitpid (pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

// Kills and reaps a child when a test leaves early.
class ChildGuard
{
public:
    explicit ChildGuard (pid_t child) : pid (child) {}
    ~ChildGuard()
    {
        if (pid > 0)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }
    }
    ChildGuard (const ChildGuard&) = delete;
    ChildGuard& operator= (const ChildGuard&) = delete;

    // Hands the child over to the caller, who reaps it.
    pid_t release() noexcept
    {
        const pid_t child = pid;
        pid = -1;
        return child;
    }

private:
    pid_t pid;
};
} // namespace linktest
