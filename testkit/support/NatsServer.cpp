// Starts Debian's nats-server bound to 127.0.0.1 and waits for its INFO greeting, which only a
// server that serves clients sends. A port taken between picking and binding is retried.
#include "NatsServer.h"

#include "FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr int kPortAttempts = 5;

// True when a connection to the port is accepted and the server sends its INFO line.
bool greets(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
        pollfd readable{fd, POLLIN, 0};
        char prefix[5] = {};
        if (::poll(&readable, 1, 2000) == 1 && ::recv(fd, prefix, sizeof prefix, MSG_WAITALL) == 5) {
            ok = std::string(prefix, 5) == "INFO ";
        }
    }
    ::close(fd);
    return ok;
}

std::string writeConfig(const std::string& config) {
    if (config.empty()) {
        return {};
    }
    char path[] = "/tmp/quarvel-nats-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        throw std::runtime_error("cannot create a nats-server configuration file");
    }
    ::close(fd);
    std::ofstream(path) << config << '\n';
    return path;
}

} // namespace

NatsServer::NatsServer(std::string config, std::vector<std::string> extraArgs)
    : _configPath(writeConfig(config)), _extraArgs(std::move(extraArgs)) {
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        _port = freeTcpPort();
        if (launchAndWait()) {
            return;
        }
    }
    if (!_configPath.empty()) {
        std::remove(_configPath.c_str());
    }
    throw std::runtime_error("nats-server did not start");
}

NatsServer::~NatsServer() {
    _process.reset();  // SIGTERM, then SIGKILL after a grace period
    if (!_configPath.empty()) {
        std::remove(_configPath.c_str());
    }
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(_port); }

void NatsServer::stop() {
    if (_process) {
        _process->signal(SIGKILL);
        _process->wait(std::chrono::seconds(10));
        _process.reset();
    }
}

void NatsServer::start() {
    if (_process) {
        return;
    }
    if (!launchAndWait()) {
        throw std::runtime_error("nats-server did not start again on port " + std::to_string(_port));
    }
}

bool NatsServer::launchAndWait() {
    std::vector<std::string> argv{"nats-server", "-a", "127.0.0.1", "-p", std::to_string(_port)};
    if (!_configPath.empty()) {
        argv.insert(argv.end(), {"-c", _configPath});
    }
    argv.insert(argv.end(), _extraArgs.begin(), _extraArgs.end());
    auto process = std::make_unique<Subprocess>(argv);

    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process->running()) {
            return false;  // most likely the port was taken meanwhile
        }
        if (greets(_port)) {
            _process = std::move(process);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace testsupport
