// Fuzzes the Forward Open reply decoding and the refusal text built from it, as the connection
// manager uses them. The first byte picks Large Forward Open and the sizes the refusal is read against.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "Check.h"
#include "eipScanner/cip/connectionManager/ForwardOpenResponse.h"
#include "eipScanner/cip/connectionManager/NetworkConnectionParams.h"
#include "eipScanner/utils/Error.h"

namespace cm = eipScanner::cip::connectionManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    const std::span<const std::uint8_t> cpf(data + 1, size - 1);
    const bool large = (control & 0x80) != 0;
    try {
        const cm::ForwardOpenResult result = cm::parseForwardOpenReply(cpf, large, "Forward Open to 127.0.0.1:44818");
        if (const auto* refusal = std::get_if<cm::ForwardOpenRefusal>(&result)) {
            fuzz::check(refusal->generalStatus != 0, "a refusal with general status 0");
            if (refusal->expectedSize()) {
                fuzz::check(refusal->additionalStatus.size() >= 2, "an expected size without its word");
            }
            // Layouts as the bridge plans them: O->T empty with or without the run/idle header,
            // T->O with a data size taken from the input.
            const bool o2tHeader = (control & 0x01) != 0;
            const std::uint32_t t2oData = (control & 0x7E) * 4u;
            const cm::DirectionLayout o2t = cm::layoutDirection(0x4800, o2tHeader, false, "O->T");
            const cm::DirectionLayout t2o = cm::layoutDirection(0x4800 | t2oData, false, false, "T->O");
            const std::string text = cm::describeForwardOpenRefusal(*refusal, o2t, t2o);
            fuzz::check(text.rfind("general status 0x", 0) == 0, "a refusal text without its general status");
        }
    } catch (const eipScanner::Error&) {
        // Malformed, too short, too long or another service: a clear error.
    }
    return 0;
}
