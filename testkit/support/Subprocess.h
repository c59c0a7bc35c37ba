// A program started by a test (nats-server, the simulated PLC, dumpcap, tshark), owned like any
// other handle: its standard output and error are collected line by line, it is ended with a
// bounded wait when its owner goes, and it dies with the test if the test itself is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class Subprocess {
public:
    enum class Stream { OUT = 0, ERR = 1 };

    // argv[0] is looked up in PATH. `environment` entries (NAME=value) replace inherited ones.
    // Throws when the program cannot be started.
    explicit Subprocess(std::vector<std::string> argv, std::vector<std::string> environment = {});
    // Ends a program that still runs (terminate) and waits for its output to close.
    ~Subprocess();

    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // Line `index` of the stream, once it exists; empty when the stream closed first or on timeout.
    std::optional<std::string> waitForLine(Stream stream, std::size_t index, std::chrono::milliseconds timeout);
    // True once a line of the stream contains `text`.
    bool waitForText(Stream stream, std::string_view text, std::chrono::milliseconds timeout);
    // True once the child closed the stream (normally: it ended).
    bool waitForEnd(Stream stream, std::chrono::milliseconds timeout);
    std::vector<std::string> lines(Stream stream) const;
    std::string text(Stream stream) const;

    void signal(int number);
    pid_t pid() const { return _pid; }
    // Exit status (as waitpid reports it) once the child ended; empty on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    // SIGTERM, up to `grace` to end, then SIGKILL; returns once the program is reaped.
    void terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    void read(int fd, Stream stream);

    pid_t _pid = -1;
    std::optional<int> _status;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _lines[2];
    bool _closed[2] = {false, false};
    std::thread _readers[2];
};

// Runs a command to its end (bounded) and returns its standard output; throws when it fails.
std::string runToEnd(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The absolute path of an executable found in PATH (or the name itself if it holds a '/').
std::string findExecutable(const std::string& name);

} // namespace testsupport
