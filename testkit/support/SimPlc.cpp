// Subprocess fixture for the simulated PLC: its first output line says where it listens, then
// a TCP control channel on 127.0.0.1 carries one JSON request and one JSON reply per line.
#include "SimPlc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace testsupport {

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

std::string loopbackAddressWithFreeTcpPort(std::uint16_t port) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string address = randomLoopbackAddress();
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        const bool free = ::bind(probe, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
        ::close(probe);
        if (free) return address;
    }
    throw std::runtime_error("no loopback address with a free TCP port " + std::to_string(port));
}

SimPlc::SimPlc(std::vector<std::string> options, std::string address) : _address(std::move(address)) {
    std::vector<std::string> args = {QUARVEL_PYTHON,    "-m",           "testkit.simplc", "--address",
                                     _address,          "--encap-port", "0",              "--io-port",
                                     "0",               "--stats-every", "0",             "--foreign-address",
                                     randomLoopbackAddress()};
    args.insert(args.end(), options.begin(), options.end());
    _process = std::make_unique<Subprocess>(
        std::move(args), std::vector<std::string>{std::string("PYTHONPATH=") + QUARVEL_SOURCE_DIR, "PYTHONUNBUFFERED=1"});
    try {
        const auto first = _process->waitForLine(Subprocess::Stream::OUT, 0, kStartupTimeout);
        if (!first) {
            throw std::runtime_error("the simulated PLC printed nothing: " + _process->text(Subprocess::Stream::ERR));
        }
        const Json listening = Json::parse(*first);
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
    if (_process && !_process->wait(std::chrono::seconds(10))) {
        _process->signal(SIGKILL);
    }
    _process.reset();
}

std::string SimPlc::output() const {
    return _process->text(Subprocess::Stream::OUT) + _process->text(Subprocess::Stream::ERR);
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

} // namespace testsupport
