// A program started by a test, owned like any other handle: it is killed and reaped when the
// owner goes, and it dies with the test if the test itself is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // Starts argv[0] (searched in PATH) with its standard streams on /dev/null; throws on failure.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // True once the program has ended (it is then reaped).
    bool hasExited();
    // Sends SIGTERM, waits up to `grace`, then SIGKILL; returns when the program is reaped.
    void terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // SIGKILL and reap: the program ends as if it had crashed.
    void kill();

private:
    bool waitFor(std::chrono::milliseconds timeout);

    pid_t _pid = -1;
};

// The absolute path of an executable found in PATH (or the name itself if it holds a '/').
std::string findExecutable(const std::string& name);

} // namespace testsupport
