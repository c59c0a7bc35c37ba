// Binding of the settings check and the credential masking; see SettingsRules.h.
#include "module/SettingsRules.h"

#include "bridge/nats/AcknowledgedSender.h"
#include "bridge/nats/BinaryPayload.h"
#include "bridge/nats/CredentialMask.h"
#include "bridge/nats/JsonPayload.h"
#include "bridge/nats/NatsAuthCheck.h"
#include "bridge/SettingsCheck.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace bridge::module {

void bindSettingsRules(py::module_& module) {
    module.def(
        "_settings_problems",
        [](const std::string& plcAddress, const std::string& natsUrl, const std::string& natsSubject,
           std::uint16_t t2oSize, std::uint32_t rpi, std::uint16_t port, std::uint8_t connectionTimeoutMultiplier) {
            std::vector<std::pair<std::string, std::string>> problems;
            for (UnusableSetting& setting : findUnusableSettings(
                     {plcAddress, natsUrl, natsSubject, t2oSize, rpi, port, connectionTimeoutMultiplier})) {
                problems.emplace_back(std::string(setting.argument), std::move(setting.line));
            }
            return problems;
        },
        py::kw_only(), py::arg("plc_address"), py::arg("nats_url"), py::arg("nats_subject"), py::arg("t2o_size"),
        py::arg("rpi"), py::arg("port"), py::arg("connection_timeout_multiplier"),
        "What start() would refuse in these settings, as (argument, line) pairs; empty when usable");
    module.def(
        "_ack_timeout_problem", [](double seconds) { return nats::ackTimeoutProblem(seconds); },
        py::arg("seconds"), "Why configure_nats would refuse this ack_timeout, or None");
    module.def(
        "_largest_message",
        [](std::uint16_t t2oSize, bool useBinaryFormat) {
            // The longest of each field: the widest timestamp and sequence number, every data byte.
            const std::vector<std::uint8_t> data(t2oSize);
            std::string payload;
            if (useBinaryFormat) {
                nats::encodeBinaryPayload(std::numeric_limits<std::uint16_t>::max(), data, payload);
            } else {
                nats::encodeJsonPayload(std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::uint16_t>::max(), data, payload);
            }
            return payload.size() + nats::AcknowledgedSender::kLargestHeaderBytes;
        },
        py::kw_only(), py::arg("t2o_size"), py::arg("use_binary_format"),
        "Bytes of the largest message a bridge with these settings publishes with acknowledged=True");
    module.def(
        "_mask_urls", [](const std::string& urls) { return nats::maskCredentials(urls); }, py::arg("urls"),
        "The NATS URL list with every password or token replaced by ***");
}

} // namespace bridge::module
