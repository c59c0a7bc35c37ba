// What nats.c reports about one connection from its own threads: disconnects, reconnects, the
// final close and the errors the server sends. Each becomes a log line; nothing else is touched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

struct __natsConnection;
struct __natsOptions;

namespace bridge::nats {

// Shared by the bridge and nats.c's callback thread, which may deliver a callback after the
// bridge has destroyed the connection (and even after the bridge is gone): install() hands nats.c
// its own reference, which the closed callback, always the last one of a connection, lets go.
// Thread-safe; the callbacks only log and set atomics.
class ConnectionEvents {
public:
    static constexpr std::chrono::seconds kErrorLinePeriod{1};
    // A server refusing our credentials refuses every reconnect (one each 2 s) until they are
    // fixed: one line when it starts, a reminder a minute, and again after a reconnection.
    static constexpr std::chrono::seconds kRefusalLinePeriod{60};

    // Installs the four callbacks on `options` and returns the callbacks' own reference to
    // `events` (null, with the status in `failure`, if nats.c refuses one). A connection made with
    // the options owns that reference from then on; if none is made, give it to releaseUnused.
    static void* install(__natsOptions* options, const std::shared_ptr<ConnectionEvents>& events, int& failure);
    static void releaseUnused(void* reference);

    // From now on the bridge itself is ending the connection: its disconnect and close are not news.
    void markClosing() { closing.store(true); }
    // nats.c closed the connection for good while the bridge still wanted it.
    bool closedForGood() const { return closedByLibrary.load(); }

    // What the callbacks report, on nats.c's callback thread.
    enum ErrorKind { kPermission, kSlowConsumer, kOther, kRefusal, kErrorKinds };
    void disconnected();
    void reconnected(const char* url);
    void closed(const char* cause);
    void error(ErrorKind kind, const char* text);

private:
    struct ErrorLine {
        std::chrono::steady_clock::time_point lastWritten{};
        std::uint64_t unwritten = 0;
        bool everWritten = false;
    };

    std::atomic<bool> closing{false};
    std::atomic<bool> closedByLibrary{false};
    std::mutex errorLinesMutex;  // nats.c serialises callbacks; the lock keeps that an assumption-free fact
    ErrorLine errorLines[kErrorKinds];
};

} // namespace bridge::nats
