// A CIP request the target answered with an error status. Carries the general status and the
// additional status words (the first is the Connection Manager's extended status).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eipScanner/utils/Error.h"

namespace eipScanner::cip {

class CipStatusError : public Error {
public:
    CipStatusError(const std::string& what, std::uint8_t generalStatus, std::vector<std::uint16_t> additionalStatus)
        : Error(what), _generalStatus(generalStatus), _additionalStatus(std::move(additionalStatus)) {}

    std::uint8_t generalStatus() const { return _generalStatus; }
    std::optional<std::uint16_t> extendedStatus() const {
        if (_additionalStatus.empty()) return std::nullopt;
        return _additionalStatus.front();
    }
    const std::vector<std::uint16_t>& additionalStatus() const { return _additionalStatus; }

private:
    std::uint8_t _generalStatus;
    std::vector<std::uint16_t> _additionalStatus;
};

} // namespace eipScanner::cip
