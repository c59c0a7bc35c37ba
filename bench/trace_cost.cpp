// quarvel-trace-cost: what the two per-sample log lines cost when the logger drops them (the
// default threshold), composed exactly as the bridge composes them for every received packet.
// Prints one line per data size: 'trace size=N ns_per_sample=X'.
#include "bridge/nats/TraceLine.h"
#include "eipScanner/utils/Logger.h"

#include "loadplc/Net.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

// The receive trace line and the publish confirmation, composed by the bridge's own code.
void composeLines(std::atomic<std::uint64_t>& received, std::atomic<std::uint64_t>& published,
                  std::uint16_t sequence, const std::vector<std::uint8_t>& data) {
    received.fetch_add(1);
    Logger(LogLevel::DEBUG) << bridge::nats::composeTraceLine(received.load(), sequence, data);
    published.fetch_add(1);
    Logger(LogLevel::DEBUG) << "Published to NATS [" << published.load() << "]: " << data.size() << " bytes ("
                            << "binary" << ")";
}

double nsPerSample(std::size_t size, std::uint64_t iterations) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 37);
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> published{0};
    const std::int64_t start = bench::threadCpuNs();
    for (std::uint64_t i = 0; i < iterations; ++i) {
        data[0] = static_cast<std::uint8_t>(i);
        composeLines(received, published, static_cast<std::uint16_t>(i), data);
    }
    return static_cast<double>(bench::threadCpuNs() - start) / static_cast<double>(iterations);
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t iterations = argc > 1 ? std::stoull(argv[1]) : 200'000;
    for (const std::size_t size : {std::size_t{32}, std::size_t{500}}) {
        nsPerSample(size, iterations / 10);  // warm caches and the allocator
        std::printf("trace size=%zu ns_per_sample=%.1f\n", size, nsPerSample(size, iterations));
    }
    return 0;
}
