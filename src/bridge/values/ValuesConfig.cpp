// The rules of configure_values, in one place for the module and the gateway's check.
#include "bridge/values/ValuesConfig.h"

#include "bridge/SettingsCheck.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace bridge::values {

ValuesConfig judgeValues(Layout layout, ValuesRequest request, std::string_view natsSubject, std::uint32_t t2oSize) {
    if (const auto past = layout.pastSize(t2oSize)) throw std::invalid_argument(*past);
    if (!isUsableSubject(request.subject) || request.subject.find_first_of("*>") != std::string::npos) {
        throw std::invalid_argument("values subject \"" + request.subject +
                                    "\" unusable: tokens separated by '.', none empty, without wildcards, "
                                    "blanks or control characters");
    }
    if (request.raw && request.subject == natsSubject) {
        throw std::invalid_argument("values subject \"" + request.subject +
                                    "\" is nats_subject: raw messages and values documents need two subjects");
    }
    if (!request.changesOnly && !request.deadband.empty()) {
        throw std::invalid_argument("deadband applies with changes_only=True only");
    }
    if (!request.changesOnly && request.maxIntervalSeconds) {
        throw std::invalid_argument("max_interval applies with changes_only=True only");
    }
    ValuesConfig config;
    config.deadbands.resize(layout.fields().size());
    for (const auto& [name, band] : request.deadband) {
        const Field* field = layout.find(name);
        if (field == nullptr) throw std::invalid_argument("deadband names no field of the layout: \"" + name + "\"");
        if (!isNumber(field->type)) {
            throw std::invalid_argument("deadband \"" + name + "\": applies to numbers only (SINT to LREAL), not " +
                                        std::string(typeName(field->type)));
        }
        if (!std::isfinite(band) || band < 0) {
            throw std::invalid_argument("deadband \"" + name + "\": must be a finite number of 0 or more");
        }
        config.deadbands[static_cast<std::size_t>(field - layout.fields().data())] = band;
    }
    if (request.maxIntervalSeconds) {
        const double seconds = *request.maxIntervalSeconds;
        if (!std::isfinite(seconds) || seconds <= 0 || seconds > kLongestMaxIntervalSeconds) {
            throw std::invalid_argument("max_interval must be more than 0 and at most 86400 seconds");
        }
        config.maxInterval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
    }
    config.layout = std::make_shared<const Layout>(std::move(layout));
    config.subject = std::move(request.subject);
    config.changesOnly = request.changesOnly;
    config.raw = request.raw;
    return config;
}

} // namespace bridge::values
