// The pacing loop of the load source. Sleeping alone overshoots by tens of microseconds, spinning
// alone would take a whole core from the bridge on a small machine: sleep until shortly before the
// due time, spin the rest, and send everything already due in one sendmmsg call.
#include "PacedStream.h"

#include "Net.h"
#include "T2oDatagram.h"

#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

namespace bench {
namespace {

constexpr std::size_t kMaxBatch = 64;

void sleepUntil(std::int64_t monotonicNs) {
    timespec until{};
    until.tv_sec = monotonicNs / 1'000'000'000;
    until.tv_nsec = monotonicNs % 1'000'000'000;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Delays behind schedule in 1 us steps up to 100 ms (later ones count as 100 ms): allocated
// before the stream starts, so recording costs the sender one increment per datagram.
class LatenessHistogram {
public:
    static constexpr std::int64_t kStepNs = 1'000;
    static constexpr std::size_t kSteps = 100'000;

    LatenessHistogram() : _counts(kSteps + 1, 0) {}

    void record(std::int64_t lateNs) {
        const auto step = static_cast<std::size_t>(std::max<std::int64_t>(lateNs, 0) / kStepNs);
        ++_counts[std::min(step, kSteps)];
        ++_total;
    }

    // The upper edge of the step that holds the given fraction of all datagrams.
    std::int64_t percentileNs(double fraction) const {
        const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(_total) + 0.999999);
        std::uint64_t seen = 0;
        for (std::size_t step = 0; step < _counts.size(); ++step) {
            seen += _counts[step];
            if (seen >= wanted && seen > 0) return static_cast<std::int64_t>(step + 1) * kStepNs;
        }
        return 0;
    }

private:
    std::vector<std::uint32_t> _counts;
    std::uint64_t _total = 0;
};

} // namespace

StreamReport sendPacedStream(int udpFd, const IoTarget& target, StreamCounters& counters,
                             const StreamSettings& settings, const std::atomic<bool>& stop) {
    // The default timer slack of 50 us would make every sleep late by that much.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    StreamReport report;
    if (settings.count == 0 || settings.rate == 0) {
        return report;
    }
    const std::int64_t cpuStart = threadCpuNs();

    LatenessHistogram lateness;
    std::array<std::vector<std::uint8_t>, kMaxBatch> datagrams;
    for (auto& datagram : datagrams) {
        datagram.reserve(kT2oHeaderSize + target.dataSize);
    }
    std::array<iovec, kMaxBatch> iovecs{};
    std::array<mmsghdr, kMaxBatch> messages{};
    sockaddr_in destination = target.destination;

    const std::uint64_t rate = settings.rate;
    const auto dueTime = [&](std::uint64_t index, std::int64_t start) {
        // index * 1e9 stays below 2^64 for any count a run can take.
        return start + static_cast<std::int64_t>(index * 1'000'000'000ULL / rate);
    };
    const std::int64_t start = monotonicNs() + 200'000;
    report.startNs = start;

    std::uint64_t next = 0;
    while (next < settings.count && !stop.load(std::memory_order_relaxed)) {
        std::int64_t now = monotonicNs();
        const std::int64_t nextDue = dueTime(next, start);
        if (now < nextDue) {
            if (nextDue - now > settings.spinNs) {
                sleepUntil(nextDue - settings.spinNs);
            }
            while ((now = monotonicNs()) < nextDue) {
                cpuRelax();
            }
        }
        // Everything due by now (and within the burst window) goes out in one call.
        // Elapsed ns times rate stays below 2^64 for runs of hours at a million per second.
        const std::uint64_t dueCount = std::min<std::uint64_t>(
            settings.count,
            static_cast<std::uint64_t>(now + settings.burstNs - start) * rate / 1'000'000'000ULL + 1);
        const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(dueCount - next, kMaxBatch));
        report.maxLateNs = std::max(report.maxLateNs, now - nextDue);
        for (std::size_t i = 0; i < batch; ++i) {
            lateness.record(now - dueTime(next + i, start));
            encodeT2oDatagram(datagrams[i], target.t2oConnectionId, ++counters.encapsulationSequence,
                              ++counters.cipSequence, now, next + i, target.dataSize);
            iovecs[i] = {datagrams[i].data(), datagrams[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &destination;
            messages[i].msg_hdr.msg_namelen = sizeof destination;
            messages[i].msg_hdr.msg_iov = &iovecs[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t done = 0;
        while (done < batch) {
            const int result = ::sendmmsg(udpFd, messages.data() + done, static_cast<unsigned>(batch - done), 0);
            ++report.batches;
            if (result < 0) {
                if (errno == EINTR) continue;
                // A refused datagram is not retried: it counts as sent-but-failed, like a lost one.
                report.failed += 1;
                done += 1;
                continue;
            }
            done += static_cast<std::size_t>(result);
        }
        next += batch;
        report.sent = next - report.failed;
    }
    report.endNs = monotonicNs();
    report.p99LateNs = lateness.percentileNs(0.99);
    report.stopped = next < settings.count;
    report.cpuNs = threadCpuNs() - cpuStart;
    return report;
}

} // namespace bench
