// What the hand-over from the worker to the outbox's thread costs per sample, with no NATS behind
// it: one thread pushes samples at a paced rate (sleeping between them, as the worker does in its
// poll), the outbox's thread "publishes" by reading the bytes. Prints, per rate and per sample: the
// process's CPU time (pacing sleeps included), the time spent in push (copy and wake-up), the
// publishing thread's CPU time and its context switches (its wake-ups).
//
//   quarvel-outbox-handover [--seconds S] [--rounds R] [--size BYTES]
#include "bridge/nats/SampleOutbox.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Round {
    double cpuUsPerSample;
    double pushUsPerSample;
    double publisherCpuUsPerSample;
    double publisherSwitchesPerSample;
    double lateUsMax;
};

Round runRound(unsigned rate, double durationSeconds, std::size_t size) {
    const auto samples = static_cast<std::uint64_t>(rate * durationSeconds);
    std::atomic<std::uint64_t> published{0};
    std::atomic<long> publisherSwitches{0};
    std::atomic<double> publisherCpu{0};
    std::uint64_t checksum = 0;
    const auto publish = [&](std::uint16_t, const auto& data) {
        for (const std::uint8_t byte : data) checksum += byte;  // reads the bytes, as nats.c copies them
        if (published.fetch_add(1) + 1 == samples) {
            rusage usage{};
            getrusage(RUSAGE_THREAD, &usage);
            publisherSwitches.store(usage.ru_nvcsw + usage.ru_nivcsw);
            publisherCpu.store(seconds(usage.ru_utime) + seconds(usage.ru_stime));
        }
    };
    std::vector<std::uint8_t> sample(size, 0x5a);
    double lateUsMax = 0;
    double pushSeconds = 0;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    {
        bridge::nats::SampleOutbox outbox(publish);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const long intervalNs = 1'000'000'000L / rate;
        for (std::uint64_t i = 0; i < samples; ++i) {
            next.tv_nsec += intervalNs;
            if (next.tv_nsec >= 1'000'000'000L) {
                next.tv_nsec -= 1'000'000'000L;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const double lateUs = (now.tv_sec - next.tv_sec) * 1e6 + (now.tv_nsec - next.tv_nsec) / 1e3;
            lateUsMax = std::max(lateUsMax, lateUs);
            sample[0] = static_cast<std::uint8_t>(i);
            outbox.push(static_cast<std::uint16_t>(i), sample);
            timespec pushed{};
            clock_gettime(CLOCK_MONOTONIC, &pushed);
            pushSeconds += static_cast<double>(pushed.tv_sec - now.tv_sec) + (pushed.tv_nsec - now.tv_nsec) / 1e9;
        }
        outbox.finish();
    }
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    if (published.load() != samples || checksum == 0) {
        std::fprintf(stderr, "published %llu of %llu\n", static_cast<unsigned long long>(published.load()),
                     static_cast<unsigned long long>(samples));
        std::exit(1);
    }
    return {cpu / samples * 1e6, pushSeconds / samples * 1e6, publisherCpu.load() / samples * 1e6,
            static_cast<double>(publisherSwitches.load()) / samples, lateUsMax};
}

} // namespace

int main(int argc, char** argv) {
    double durationSeconds = 2.0;
    int rounds = 3;
    std::size_t size = 32;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") durationSeconds = std::atof(argv[i + 1]);
        else if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
        else if (option == "--size") size = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    }
    prctl(PR_SET_TIMERSLACK, 1UL);  // keeps the pacing close to its schedule
    std::printf("%-8s %-6s %10s %10s %14s %14s %12s\n", "rate/s", "round", "CPU us", "push us", "publisher us",
                "publ. switches", "late us max");
    for (const unsigned rate : {1'000u, 10'000u, 20'000u}) {
        for (int round = 1; round <= rounds; ++round) {
            const Round result = runRound(rate, durationSeconds, size);
            std::printf("%-8u %-6d %10.2f %10.2f %14.2f %14.3f %12.0f\n", rate, round, result.cpuUsPerSample,
                        result.pushUsPerSample, result.publisherCpuUsPerSample, result.publisherSwitchesPerSample,
                        result.lateUsMax);
        }
    }
    return 0;
}
