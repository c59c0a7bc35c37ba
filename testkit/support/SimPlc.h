// The simulated PLC (python3 -m testkit.simplc) as a subprocess of a C++ test: started on a
// loopback address with free ports, driven over its JSON-lines control channel, stopped on scope exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Json.h"
#include "Subprocess.h"

namespace testsupport {

std::string randomLoopbackAddress();

class SimPlc {
public:
    // `options` are extra command-line options, e.g. {"--t2o-size", "8", "--o2t-heartbeat-strict"};
    // a later option overrides the fixture's own (such as "--encap-port", "44818").
    explicit SimPlc(std::vector<std::string> options = {}, std::string address = randomLoopbackAddress());
    // Asks the simulator to quit; kills it if it does not.
    ~SimPlc();

    SimPlc(const SimPlc&) = delete;
    SimPlc& operator=(const SimPlc&) = delete;

    const std::string& address() const { return _address; }
    std::uint16_t encapPort() const { return _encapPort; }
    std::uint16_t ioPort() const { return _ioPort; }

    // Sends {"cmd": name, <arguments>} and returns "result"; throws when the reply is not ok.
    // `arguments` is the inside of a JSON object: "\"mode\":\"silent\"".
    Json command(std::string_view name, std::string_view arguments = "");
    std::vector<Json> events(std::string_view kind);
    // Polls the events until `count` of `kind` exist; false on timeout.
    bool waitForEvents(std::string_view kind, std::size_t count, std::chrono::milliseconds timeout);

    // Everything the simulator printed so far, for failure messages.
    std::string output() const;

private:
    void shutdown();

    std::string _address;
    std::unique_ptr<Subprocess> _process;
    std::uint16_t _encapPort = 0;
    std::uint16_t _ioPort = 0;
    int _control = -1;
    std::string _controlBuffer;
};

// A loopback address 127.0.x.y (x, y random) for a simulator of its own.
std::string randomLoopbackAddress();
// Such an address whose TCP `port` is free right now.
std::string loopbackAddressWithFreeTcpPort(std::uint16_t port);

} // namespace testsupport
