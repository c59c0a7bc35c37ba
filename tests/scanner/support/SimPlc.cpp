// Subprocess fixture for the simulated PLC: posix_spawn with a pipe on standard output (one
// JSON event per line, drained by a thread), then a TCP control channel on 127.0.0.1.
#include "SimPlc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace eipScanner::test {

namespace {

constexpr std::chrono::seconds kStartupTimeout{30};

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("control channel: send failed");
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

std::string randomLoopbackAddress() {
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> second(1, 250), third(2, 250);
    return "127.0." + std::to_string(second(generator)) + "." + std::to_string(third(generator));
}

std::uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

SimPlc::SimPlc(std::vector<std::string> options) : _address(randomLoopbackAddress()) {
    std::vector<std::string> args = {QUARVEL_PYTHON,    "-m",           "testkit.simplc", "--address",
                                     _address,          "--encap-port", "0",              "--io-port",
                                     "0",               "--stats-every", "0",             "--foreign-address",
                                     randomLoopbackAddress()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment = {std::string("PYTHONPATH=") + QUARVEL_SOURCE_DIR, "PYTHONUNBUFFERED=1"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "PYTHONPATH=", 11) != 0) environment.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    const int rc = ::posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error(std::string("cannot start the simulated PLC: ") + std::strerror(rc));
    }
    _reader = std::thread([this, fd = pipeFds[0]] { readOutput(fd); });

    try {
        const Json listening = Json::parse(waitForLine(0, kStartupTimeout));
        if (listening["event"].asString() != "listening") {
            throw std::runtime_error("the simulated PLC did not start: " + listening.dump());
        }
        _encapPort = static_cast<std::uint16_t>(listening["encap_port"].asInt());
        _ioPort = static_cast<std::uint16_t>(listening["io_port"].asInt());
        const auto controlPort = static_cast<std::uint16_t>(listening["control_port"].asInt());

        _control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in control{};
        control.sin_family = AF_INET;
        control.sin_port = htons(controlPort);
        control.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval wait{30, 0};
        ::setsockopt(_control, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::connect(_control, reinterpret_cast<const sockaddr*>(&control), sizeof control) != 0) {
            throw std::runtime_error("cannot connect to the simulated PLC's control channel");
        }
    } catch (...) {
        shutdown();
        throw;
    }
}

SimPlc::~SimPlc() { shutdown(); }

void SimPlc::shutdown() {
    if (_control >= 0) {
        try {
            command("quit");
        } catch (const std::exception&) {
        }
        ::close(_control);
        _control = -1;
    }
    if (_pid > 0) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        _pid = -1;
    }
    if (_reader.joinable()) _reader.join();
}

std::uint32_t SimPlc::addressValue() const {
    in_addr value{};
    ::inet_pton(AF_INET, _address.c_str(), &value);
    return ntohl(value.s_addr);
}

void SimPlc::readOutput(int fd) {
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
            _lines.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            _changed.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard lock(_mutex);
    _outputClosed = true;
    _changed.notify_all();
}

std::string SimPlc::waitForLine(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    if (!_changed.wait_for(lock, timeout, [&] { return _lines.size() > index || _outputClosed; }) ||
        _lines.size() <= index) {
        throw std::runtime_error("the simulated PLC printed nothing; is python3 with testkit available?");
    }
    return _lines[index];
}

std::string SimPlc::output() const {
    std::lock_guard lock(_mutex);
    std::string all;
    for (const auto& line : _lines) all += line + "\n";
    return all;
}

Json SimPlc::command(std::string_view name, std::string_view arguments) {
    std::string request = "{\"cmd\":" + jsonQuote(name);
    if (!arguments.empty()) request += "," + std::string(arguments);
    request += "}\n";
    writeAll(_control, request);
    std::size_t newline;
    while ((newline = _controlBuffer.find('\n')) == std::string::npos) {
        char buffer[65536];
        const ssize_t n = ::recv(_control, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("control channel closed or silent");
        _controlBuffer.append(buffer, static_cast<std::size_t>(n));
    }
    const Json reply = Json::parse(std::string_view(_controlBuffer).substr(0, newline));
    _controlBuffer.erase(0, newline + 1);
    if (!reply["ok"].asBool()) {
        throw std::runtime_error("simulated PLC refused " + std::string(name) + ": " + reply["error"].dump());
    }
    return reply["result"];
}

std::vector<Json> SimPlc::events(std::string_view kind) {
    return command("events", "\"kind\":" + jsonQuote(kind)).asArray();
}

bool SimPlc::waitForEvents(std::string_view kind, std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (events(kind).size() >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace eipScanner::test
