// quarvel-natssub: subscribes to one NATS subject and prints each message's payload as one line
// of lower-case hex (an empty payload gives an empty line), so tests can check bytes exactly.
//
//   quarvel-natssub URL SUBJECT [--count N] [--timeout SECONDS]
//                   [--creds FILE | --nkey PUBLIC --seed FILE] [--tls-ca FILE] [--tls-cert FILE --tls-key FILE]
//
// Status lines are upper-case words and never look like hex: "READY" once the server knows the
// subscription, "DISCONNECTED" when the broker goes away, "RECONNECTED" once it knows the
// subscription again. Exit: 0 after N messages or on SIGTERM/SIGINT, 1 on a NATS error,
// 2 on bad usage, 3 when --timeout passes before N messages.
#include <nats/nats.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

// Subscribes to a NATS subject and turns what arrives into text lines on stdout for another
// process to read. main parses the arguments, installs the signal handlers and calls run, which
// connects, subscribes and then loops in short waits. The library's callbacks and the signal
// handler only set flags; the loop reads them and does all the printing to stdout, so lines can't
// mix. main owns the event flags because the library's threads may still set them after run has
// returned.
volatile sig_atomic_t stopSignal = 0;

// Does no more than store to a volatile sig_atomic_t, one of the few things a signal handler may
// do. The loop in run sees it on its next turn.
void onSignal(int) { stopSignal = 1; }

// Set on nats.c's threads and read by the loop in run, hence atomic. These are flags and not
// counters: two disconnects between two turns of the loop give one DISCONNECTED line.
struct Events {
    std::atomic<bool> disconnected{false};
    std::atomic<bool> reconnected{false};
};

// The closure is the Events pointer that run registers along with the callback.
void onDisconnected(natsConnection*, void* closure) { static_cast<Events*>(closure)->disconnected.store(true); }
void onReconnected(natsConnection*, void* closure) { static_cast<Events*>(closure)->reconnected.store(true); }

// False once nobody reads our output any more.
bool printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing line by line lets a reader on a pipe see each message at once. As main ignores
    // SIGPIPE, a closed pipe shows up here as a failed write and does not kill the process.
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// Writes to stderr, so stdout carries only status and hex lines, and returns the exit code so that
// callers can leave with return fail(...).
int fail(const char* what, natsStatus status) {
    std::fprintf(stderr, "quarvel-natssub: %s: %s\n", what, natsStatus_GetText(status));
    return 1;
}

int usage() {
    std::fprintf(stderr, "usage: quarvel-natssub URL SUBJECT [--count N] [--timeout SECONDS] [--creds FILE | "
                         "--nkey PUBLIC --seed FILE] [--tls-ca FILE] [--tls-cert FILE --tls-key FILE]\n");
    return 2;
}

// The subscriber's own identity, for servers that require one.
struct Identity {
    std::string creds, nkey, seed, tlsCa, tlsCert, tlsKey;
};

// A credentials file takes precedence: if creds and nkey are both given, nkey is ignored. The
// first call that fails stops the ones after it, and its status is returned.
natsStatus applyIdentity(natsOptions* options, const Identity& identity) {
    natsStatus s = NATS_OK;
    if (!identity.creds.empty()) {
        // The null seed path tells nats.c that the one file holds both the JWT and the seed.
        s = natsOptions_SetUserCredentialsFromFiles(options, identity.creds.c_str(), nullptr);
    } else if (!identity.nkey.empty()) {
        s = natsOptions_SetNKeyFromSeed(options, identity.nkey.c_str(), identity.seed.c_str());
    }
    if (s == NATS_OK && !identity.tlsCa.empty()) {
        s = natsOptions_LoadCATrustedCertificates(options, identity.tlsCa.c_str());
    }
    if (s == NATS_OK && !identity.tlsCert.empty()) {
        s = natsOptions_LoadCertificatesChain(options, identity.tlsCert.c_str(), identity.tlsKey.c_str());
    }
    return s;
}

// This and the next three deleters let unique_ptr hand nats.c objects back to the library on each
// early return of run.
struct OptionsDeleter {
    void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};
struct ConnectionDeleter {
    void operator()(natsConnection* connection) const { natsConnection_Destroy(connection); }
};
struct SubscriptionDeleter {
    void operator()(natsSubscription* subscription) const { natsSubscription_Destroy(subscription); }
};
struct MessageDeleter {
    void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};

// Writes two digits per byte: 0x4F gives 4 from the high half and f from the low half (15). With
// length 0 the data pointer is never read.
std::string hexOf(const char* data, int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(2 * static_cast<std::size_t>(length), '0');
    for (int i = 0; i < length; ++i) {
        // Where plain char is signed, a byte such as 0xF0 would be negative, and the shift would
        // give a negative index.
        const auto byte = static_cast<unsigned char>(data[i]);
        text[2 * i] = kDigits[byte >> 4];
        text[2 * i + 1] = kDigits[byte & 0x0F];
    }
    return text;
}

// Returns the process's exit code. Without a count the loop has no message limit, and a count of 0
// ends it right after READY. The owners are destroyed in reverse order, so the subscription goes
// before its connection.
int run(Events& events, const std::string& url, const std::string& subject, std::optional<long> count,
        std::optional<double> timeout, const Identity& identity) {
    natsOptions* rawOptions = nullptr;
    if (natsStatus s = natsOptions_Create(&rawOptions); s != NATS_OK) return fail("natsOptions_Create", s);
    std::unique_ptr<natsOptions, OptionsDeleter> options(rawOptions);
    // A test helper follows the broker through any restart, and quickly.
    if (natsStatus s = natsOptions_SetURL(options.get(), url.c_str()); s != NATS_OK) return fail("natsOptions_SetURL", s);
    if (natsStatus s = applyIdentity(options.get(), identity); s != NATS_OK) return fail("identity", s);
    // nats.c takes a negative number as no limit on reconnect attempts.
    if (natsStatus s = natsOptions_SetMaxReconnect(options.get(), -1); s != NATS_OK) return fail("natsOptions_SetMaxReconnect", s);
    if (natsStatus s = natsOptions_SetReconnectWait(options.get(), 100); s != NATS_OK) return fail("natsOptions_SetReconnectWait", s);
    if (natsStatus s = natsOptions_SetDisconnectedCB(options.get(), onDisconnected, &events); s != NATS_OK) return fail("natsOptions_SetDisconnectedCB", s);
    if (natsStatus s = natsOptions_SetReconnectedCB(options.get(), onReconnected, &events); s != NATS_OK) return fail("natsOptions_SetReconnectedCB", s);

    natsConnection* rawConnection = nullptr;
    if (natsStatus s = natsConnection_Connect(&rawConnection, options.get()); s != NATS_OK) return fail("natsConnection_Connect", s);
    std::unique_ptr<natsConnection, ConnectionDeleter> connection(rawConnection);
    natsSubscription* rawSubscription = nullptr;
    if (natsStatus s = natsConnection_SubscribeSync(&rawSubscription, connection.get(), subject.c_str()); s != NATS_OK) {
        return fail("natsConnection_SubscribeSync", s);
    }
    std::unique_ptr<natsSubscription, SubscriptionDeleter> subscription(rawSubscription);
    // Never drop a message because the reader of our output is slow.
    if (natsStatus s = natsSubscription_SetPendingLimits(subscription.get(), -1, -1); s != NATS_OK) {
        return fail("natsSubscription_SetPendingLimits", s);
    }
    // The flush waits for the server's answer to a ping sent after the subscription. Once it
    // returns, the server has processed the subscription, so a test may publish as soon as it
    // reads READY.
    if (natsStatus s = natsConnection_FlushTimeout(connection.get(), 10000); s != NATS_OK) return fail("natsConnection_Flush", s);
    if (!printLine("READY")) return 0;

    // Counted from READY, so connecting does not use it up, and for the whole run, not per
    // message. The steady clock keeps changes of the system time from moving it.
    const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() +
                                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(*timeout)))
                                  : std::nullopt;
    long received = 0;
    while (!stopSignal && (!count || received < *count)) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            std::fprintf(stderr, "quarvel-natssub: timeout after %ld messages\n", received);
            return 3;
        }
        // Reading and clearing in one step keeps a disconnect that arrives just afterwards for the
        // next turn.
        if (events.disconnected.exchange(false)) {
            if (!printLine("DISCONNECTED")) return 0;
        }
        // If the flush fails, the flag stays set and the next turn tries again, so the line is
        // printed only once the server has answered.
        if (events.reconnected.load() && natsConnection_FlushTimeout(connection.get(), 1000) == NATS_OK) {
            events.reconnected.store(false);
            if (!printLine("RECONNECTED")) return 0;
        }
        natsMsg* rawMessage = nullptr;
        // The 100 ms limit lets the loop look at the signal, the deadline and the event flags even
        // when no message arrives.
        const natsStatus s = natsSubscription_NextMsg(&rawMessage, subscription.get(), 100);
        if (s == NATS_TIMEOUT) {
            continue;
        }
        if (s != NATS_OK) {
            return fail("natsSubscription_NextMsg", s);
        }
        std::unique_ptr<natsMsg, MessageDeleter> message(rawMessage);
        if (!printLine(hexOf(natsMsg_GetData(message.get()), natsMsg_GetDataLength(message.get())))) return 0;
        ++received;
    }
    // Reached through a signal or a full count, which both count as success.
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::optional<long> count;
    std::optional<double> timeout;
    std::string positional[2];
    int positionals = 0;
    Identity identity;
    // Pairs each flag with the field it fills, so a new identity option needs only an entry here
    // and its use in applyIdentity.
    const std::pair<const char*, std::string*> identityFlags[] = {
        {"--creds", &identity.creds},     {"--nkey", &identity.nkey},         {"--seed", &identity.seed},
        {"--tls-ca", &identity.tlsCa},    {"--tls-cert", &identity.tlsCert}, {"--tls-key", &identity.tlsKey}};
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string* identityField = nullptr;
        for (const auto& [flag, field] : identityFlags) {
            if (argument == flag) {
                identityField = field;
            }
        }
        // A flag given last, without a value, fails this test and the ones below and so ends in
        // usage().
        if (identityField != nullptr && i + 1 < argc) {
            *identityField = argv[++i];
        } else if ((argument == "--count" || argument == "--timeout") && i + 1 < argc) {
            char* end = nullptr;
            const char* value = argv[++i];
            if (argument == "--count") {
                count = std::strtol(value, &end, 10);
                // strtol leaves end at the first character it could not use, so 12x is refused.
                if (*end != '\0' || *count < 0) return usage();
            } else {
                timeout = std::strtod(value, &end);
                if (*end != '\0' || *timeout < 0) return usage();
            }
        } else if (positionals < 2 && argument.rfind("--", 0) != 0) {
            // Only words that do not start with -- get here; an unknown flag or a third plain word
            // ends in usage().
            positional[positionals++] = argument;
        } else {
            return usage();
        }
    }
    if (positionals != 2) {
        return usage();
    }
    // Zero-initialised, so no flags are set. The handlers are in place before run connects, so a
    // signal during the connect is remembered and ends the loop before its first turn.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // nats.c may call the disconnected callback of natsConnection_Destroy on its own thread after
    // run() has returned: `events` lives until the library has stopped its threads.
    Events events;
    const int result = run(events, positional[0], positional[1], count, timeout, identity);
    // A timeout of 0 waits as long as the library needs. It has to follow run, which has released
    // its connection by then, and precede the end of events.
    nats_CloseAndWait(0);
    return result;
}
