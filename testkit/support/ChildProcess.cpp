// fork/exec of test programs. The child gets PR_SET_PDEATHSIG so that a crashed or killed test
// leaves no server behind on the machine.
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testsupport {

std::string findExecutable(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= directories.size()) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos) {
            end = directories.size();
        }
        const std::string candidate = directories.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    // Debian puts nats-server into /usr/sbin, which a plain user's PATH may lack.
    for (const char* directory : {"/usr/sbin/", "/sbin/"}) {
        const std::string candidate = directory + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error("executable not found: " + name);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::invalid_argument("ChildProcess: empty argument list");
    }
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    const std::string program = findExecutable(argv[0]);
    std::vector<std::string> arguments = argv;
    std::vector<char*> pointers;
    for (auto& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        ::execv(program.c_str(), pointers.data());
        ::_exit(127);
    }
    _pid = pid;
}

ChildProcess::~ChildProcess() {
    if (_pid > 0) {
        terminate();
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : _pid(std::exchange(other._pid, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (_pid > 0) {
            terminate();
        }
        _pid = std::exchange(other._pid, -1);
    }
    return *this;
}

bool ChildProcess::hasExited() {
    if (_pid <= 0) {
        return true;
    }
    int status = 0;
    const pid_t result = ::waitpid(_pid, &status, WNOHANG);
    if (result == _pid || (result < 0 && errno == ECHILD)) {
        _pid = -1;
        return true;
    }
    return false;
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!hasExited()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (_pid <= 0) {
        return;
    }
    ::kill(_pid, SIGTERM);
    if (!waitFor(grace)) {
        kill();
    }
}

void ChildProcess::kill() {
    if (_pid <= 0) {
        return;
    }
    ::kill(_pid, SIGKILL);
    int status = 0;
    while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    _pid = -1;
}

} // namespace testsupport
