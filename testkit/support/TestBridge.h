// A bridge object for NATS tests: only the NATS settings matter, the EtherNet/IP ones are inert.
#pragma once

#include "bridge/Quarvel.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

inline std::unique_ptr<bridge::Quarvel> makeNatsBridge(const std::string& natsUrl, const std::string& subject,
                                                       bool useBinaryFormat) {
    return std::make_unique<bridge::Quarvel>("127.0.0.1", natsUrl, subject, useBinaryFormat, 4, 2, 1, 32, 100000,
                                             2222, 1);
}

// Until the bridge counts at least `published` samples as published.
inline bool waitForPublished(const bridge::Quarvel& bridge, std::uint64_t published,
                             std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bridge.get_published_count() < published) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace testsupport
