// _nats_subscribe as Python sees it: options converted and checked as configure_nats does, the
// connect and each wait for a message without the interpreter lock; see bridge/nats/NatsSubscription.h.
#include "module/NatsSubscribe.h"

#include "bridge/nats/NatsAuthCheck.h"
#include "bridge/nats/NatsSubscription.h"
#include "module/NatsOptions.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace py = pybind11;

namespace bridge::module {

void bindNatsSubscribe(py::module_& module) {
    py::class_<bridge::nats::Subscription>(module, "_Subscription",
                                           "A NATS subscription on a connection of its own (from _nats_subscribe)")
        .def(
            "next",
            [](bridge::nats::Subscription& self, double timeout) -> py::object {
                if (!std::isfinite(timeout) || timeout < 0 || timeout > 3600) {
                    throw py::value_error("_Subscription.next: timeout must be from 0 to 3600 seconds");
                }
                std::optional<std::string> payload;
                {
                    py::gil_scoped_release released;
                    payload = self.next(std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(timeout * 1000))));
                }
                return payload ? py::object(py::bytes(*payload)) : py::object(py::none());
            },
            py::arg("timeout"),
            "The next message's payload, or None when none came within `timeout` seconds\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: The subscription can no longer deliver")
        .def("dropped", &bridge::nats::Subscription::dropped,
             "Messages dropped because they came faster than they were read");
    module.def(
        "_nats_subscribe",
        [](const std::string& url, const std::string& subject, const py::KWArgs<py::object>& natsOptions) {
            const bridge::nats::NatsAuthOptions auth = natsAuthOptionsOf(natsOptions);
            bridge::nats::checkAuthOptions(auth);
            py::gil_scoped_release released;
            return std::make_unique<bridge::nats::Subscription>(url, subject, auth);
        },
        py::arg("url"), py::arg("subject"),
        "A subscription to `subject` on a connection of its own\n"
        "\n"
        "The connection is made as a bridge's (connect bound 5 s, reconnecting while it lives) with\n"
        "the options configure_nats takes, given as keywords. The interpreter lock is released while\n"
        "it connects.\n"
        "\n"
        "Raises:\n"
        "    RuntimeError: The connect or the subscribe failed (nats.c's text)\n"
        "    TypeError: An option configure_nats does not take, or of the wrong type\n"
        "    ValueError: An unusable option or subject");
}

} // namespace bridge::module
