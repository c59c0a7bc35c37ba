// Fuzzes the Forward Close reply decoding and the status text of a refusal, as a stop or a
// reconnection reads them from whatever the target answers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "Check.h"
#include "eipScanner/cip/connectionManager/ExtendedStatus.h"
#include "eipScanner/cip/connectionManager/ForwardClose.h"
#include "eipScanner/utils/Error.h"

namespace cm = eipScanner::cip::connectionManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> cpf(data, size);
    try {
        const cm::ForwardCloseResult result = cm::parseForwardCloseReply(cpf, "Forward Close to 127.0.0.1:44818");
        if (result.generalStatus != 0) {
            const std::string text = cm::describeConnectionManagerStatus(result.generalStatus, result.additionalStatus);
            fuzz::check(text.rfind("general status 0x", 0) == 0, "a refusal text without its general status");
        }
    } catch (const eipScanner::Error&) {
        // Malformed, too short, too long or another service: a clear error.
    }
    return 0;
}
