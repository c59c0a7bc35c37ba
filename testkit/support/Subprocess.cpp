// fork/exec with two pipes; one reader thread per pipe keeps the child from blocking on a
// full pipe and keeps its output for waits and failure messages.
#include "Subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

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

Subprocess::Subprocess(std::vector<std::string> argv, std::vector<std::string> environment) {
    if (argv.empty()) {
        throw std::invalid_argument("Subprocess: empty argument list");
    }
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    const std::string program = findExecutable(argv[0]);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    std::vector<std::string> merged = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view inherited(*entry);
        const auto name = inherited.substr(0, inherited.find('=') + 1);
        bool replaced = false;
        for (const auto& own : environment) replaced = replaced || own.starts_with(name);
        if (!replaced) merged.emplace_back(inherited);
    }
    std::vector<char*> envp;
    for (auto& entry : merged) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test killed by its runner must not leave a server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(program.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(forkError));
    }
    _pid = pid;
    _readers[0] = std::thread([this, fd = out[0]] { read(fd, Stream::OUT); });
    _readers[1] = std::thread([this, fd = err[0]] { read(fd, Stream::ERR); });
}

Subprocess::~Subprocess() {
    terminate();
    for (auto& reader : _readers) {
        if (reader.joinable()) reader.join();
    }
}

void Subprocess::read(int fd, Stream stream) {
    const auto index = static_cast<std::size_t>(stream);
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(_mutex);
            _lines[index].push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            _changed.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard lock(_mutex);
    if (!pending.empty()) _lines[index].push_back(pending);
    _closed[index] = true;
    _changed.notify_all();
}

std::optional<std::string> Subprocess::waitForLine(Stream stream, std::size_t index, std::chrono::milliseconds timeout) {
    const auto s = static_cast<std::size_t>(stream);
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, timeout, [&] { return _lines[s].size() > index || _closed[s]; });
    if (_lines[s].size() <= index) return std::nullopt;
    return _lines[s][index];
}

bool Subprocess::waitForText(Stream stream, std::string_view text, std::chrono::milliseconds timeout) {
    const auto s = static_cast<std::size_t>(stream);
    const auto found = [&] {
        for (const auto& line : _lines[s]) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    };
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, timeout, [&] { return found() || _closed[s]; });
    return found();
}

bool Subprocess::waitForEnd(Stream stream, std::chrono::milliseconds timeout) {
    const auto s = static_cast<std::size_t>(stream);
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _closed[s]; });
}

std::vector<std::string> Subprocess::lines(Stream stream) const {
    std::lock_guard lock(_mutex);
    return _lines[static_cast<std::size_t>(stream)];
}

std::string Subprocess::text(Stream stream) const {
    std::string all;
    for (const auto& line : lines(stream)) all += line + "\n";
    return all;
}

void Subprocess::signal(int number) {
    if (_pid > 0 && !_status) ::kill(_pid, number);
}

bool Subprocess::running() {
    if (_pid <= 0 || _status) return false;
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _status = status;
        return false;
    }
    return true;
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return _status;
}

void Subprocess::terminate(std::chrono::milliseconds grace) {
    if (!running()) return;
    signal(SIGTERM);
    if (wait(grace)) return;
    signal(SIGKILL);
    int status = 0;
    while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    _status = status;
}

std::string runToEnd(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
    const std::string name = argv.front();
    Subprocess child(std::move(argv));
    const auto status = child.wait(timeout);
    if (!status) {
        throw std::runtime_error(name + " did not finish in time");
    }
    child.waitForEnd(Subprocess::Stream::OUT, std::chrono::seconds(10));
    child.waitForEnd(Subprocess::Stream::ERR, std::chrono::seconds(10));
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        throw std::runtime_error(name + " failed: " + child.text(Subprocess::Stream::ERR));
    }
    return child.text(Subprocess::Stream::OUT);
}

} // namespace testsupport
