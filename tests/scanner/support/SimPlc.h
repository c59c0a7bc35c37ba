// The simulated PLC (python3 -m testkit.simplc) as a subprocess of a C++ test: started on a
// loopback address with free ports, driven over its JSON-lines control channel, stopped on scope exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Json.h"

namespace eipScanner::test {

class SimPlc {
public:
    // `options` are extra command-line options, e.g. {"--t2o-size", "8", "--o2t-heartbeat-strict"}.
    explicit SimPlc(std::vector<std::string> options = {});
    ~SimPlc();

    SimPlc(const SimPlc&) = delete;
    SimPlc& operator=(const SimPlc&) = delete;

    const std::string& address() const { return _address; }
    std::uint16_t encapPort() const { return _encapPort; }
    std::uint16_t ioPort() const { return _ioPort; }
    std::uint32_t addressValue() const;  // host byte order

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
    void readOutput(int fd);
    std::string waitForLine(std::size_t index, std::chrono::milliseconds timeout);

    std::string _address;
    pid_t _pid = -1;
    std::uint16_t _encapPort = 0;
    std::uint16_t _ioPort = 0;
    int _control = -1;
    std::string _controlBuffer;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _lines;
    bool _outputClosed = false;
    std::thread _reader;
};

// A loopback address 127.0.x.y (x, y random) for a simulator of its own.
std::string randomLoopbackAddress();
// A UDP port that is free on all interfaces right now.
std::uint16_t freeUdpPort();

} // namespace eipScanner::test
