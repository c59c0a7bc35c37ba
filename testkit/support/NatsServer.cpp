// Starts Debian's nats-server bound to 127.0.0.1 on a port of this process's block below the
// ephemeral range (or one it picks itself, -p -1), reads that port from the ports file it writes, and waits for its INFO greeting, which only a serving server sends.
#include "NatsServer.h"

#include "FreePort.h"
#include "Json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);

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

std::string makePortsDir() {
    char path[] = "/tmp/quarvel-nats-ports-XXXXXX";
    if (::mkdtemp(path) == nullptr) {
        throw std::runtime_error("cannot create a folder for nats-server's ports file");
    }
    return path;
}

// The client port in a ports file ({"nats":["nats://127.0.0.1:4222"],...}); 0 until it is whole.
std::uint16_t clientPortIn(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    try {
        const std::string url = Json::parse(text.str())["nats"][std::size_t{0}].asString();
        return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

NatsServer::NatsServer(std::string config, std::vector<std::string> extraArgs)
    : _configPath(writeConfig(config)), _portsDir(makePortsDir()), _extraArgs(std::move(extraArgs)) {
    if (!launchAndWait()) {
        removeFiles();
        throw std::runtime_error("nats-server did not start");
    }
}

NatsServer::~NatsServer() {
    _process.reset();  // SIGTERM, then SIGKILL after a grace period
    removeFiles();
}

void NatsServer::removeFiles() {
    if (!_configPath.empty()) {
        std::remove(_configPath.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(_portsDir, ignored);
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
    // On the first start a port of this process's block (-1, the server's own pick, when there is
    // none); a restart asks for the port it got then.
    const std::uint16_t asked = _port ? _port : blockTcpPort();
    std::vector<std::string> argv{"nats-server", "-a", "127.0.0.1", "-p", asked ? std::to_string(asked) : "-1",
                                  "--ports_file_dir", _portsDir};
    if (!_configPath.empty()) {
        argv.insert(argv.end(), {"-c", _configPath});
    }
    argv.insert(argv.end(), _extraArgs.begin(), _extraArgs.end());
    auto process = std::make_unique<Subprocess>(argv);
    const std::string portsFile = _portsDir + "/nats-server_" + std::to_string(process->pid()) + ".ports";

    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process->running()) {
            return false;  // a bad configuration, or the port kept for a restart was taken meanwhile
        }
        const std::uint16_t port = clientPortIn(portsFile);
        if (port != 0 && greets(port)) {
            _port = port;
            _process = std::move(process);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace testsupport
