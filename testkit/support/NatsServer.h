// A real nats-server on a loopback port it picks itself, for one test; stopped when the object
// goes. stop()/start() keep the port, so a test can take the broker away and bring it back.
#pragma once

#include "Subprocess.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class NatsServer {
public:
    // Starts the server and waits until it greets clients. `config` is nats-server configuration
    // text (e.g. "max_payload: 64"); `extraArgs` go on the command line (e.g. --user/--pass).
    explicit NatsServer(std::string config = {}, std::vector<std::string> extraArgs = {});
    ~NatsServer();

    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    std::uint16_t port() const { return _port; }
    // "nats://127.0.0.1:<port>"
    std::string url() const;

    // Kills the server as a crash would: clients see the connection drop at once.
    void stop();
    // Starts it again on the same port and waits until it is ready.
    void start();
    bool isRunning() const { return _process != nullptr; }

private:
    bool launchAndWait();
    void removeFiles();

    std::string _configPath;
    std::string _portsDir;
    std::vector<std::string> _extraArgs;
    std::uint16_t _port = 0;
    std::unique_ptr<Subprocess> _process;
};

} // namespace testsupport
