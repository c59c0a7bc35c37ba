// A bridge object for NATS tests: only the NATS settings matter, the EtherNet/IP ones are inert.
#pragma once

#include "bridge/Quarvel.h"

#include <memory>
#include <string>

namespace testsupport {

inline std::unique_ptr<bridge::Quarvel> makeNatsBridge(const std::string& natsUrl, const std::string& subject,
                                                       bool useBinaryFormat) {
    return std::make_unique<bridge::Quarvel>("127.0.0.1", natsUrl, subject, useBinaryFormat, 4, 2, 1, 32, 100000,
                                             2222, 1);
}

} // namespace testsupport
