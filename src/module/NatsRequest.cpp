// _nats_request as Python sees it: options converted and checked as configure_nats does, then the
// request made without the interpreter lock; see bridge/nats/NatsRequest.h.
#include "module/NatsRequest.h"

#include "bridge/nats/NatsAuthCheck.h"
#include "bridge/nats/NatsRequest.h"
#include "module/NatsOptions.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

namespace py = pybind11;

namespace bridge::module {

// Gives Python a blocking NATS request that takes its connection options as keywords. The timeout
// is tested first, then the options are converted and checked and the payload is copied, all with
// the interpreter lock held. Only the network wait runs without the lock, which is taken back
// before the reply becomes a Python object.
void bindNatsRequest(py::module_& module) {
    module.def(
        "_nats_request",
        [](const std::string& url, const std::string& subject, const py::bytes& payload, double timeout,
           const py::KWArgs<py::object>& natsOptions) {
            // NaN needs the isfinite test, since both comparisons are false for it. Zero is
            // refused, 3600 is accepted.
            if (!std::isfinite(timeout) || timeout <= 0 || timeout > 3600) {
                throw py::value_error("_nats_request: timeout must be from 0 to 3600 seconds, got " +
                                      std::string(py::str(py::float_(timeout))));
            }
            const bridge::nats::NatsAuthOptions auth = natsAuthOptionsOf(natsOptions);
            bridge::nats::checkAuthOptions(auth);
            // A copy in C++ memory, so that the request below reads nothing owned by a Python
            // object while the lock is released.
            const std::string body = payload;
            // Declared outside the block because py::bytes may only be built once the destructor
            // of released has taken the lock back.
            std::string reply;
            {
                py::gil_scoped_release released;
                // Rounding up keeps a tiny timeout from becoming zero: 0.0004 s gives 1 ms, and
                // 5.0 s gives 5000 ms.
                reply = bridge::nats::request(
                    url, subject, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                    std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(timeout * 1000))), auth);
            }
            return py::bytes(reply);
        },
        py::arg("url"), py::arg("subject"), py::arg("payload"), py::arg("timeout") = 5.0,
        "One NATS request on a connection of its own; the reply's bytes\n"
        "\n"
        "The connection is made as a bridge's (connect bound 5 s) with the options configure_nats\n"
        "takes, given as keywords, and closed before the call returns. The interpreter lock is\n"
        "released while the request waits.\n"
        "\n"
        "Args:\n"
        "    url (str): NATS server URL, or a comma-separated list\n"
        "    subject (str): Subject of the request (e.g. '$JS.API.STREAM.INFO.PLANT')\n"
        "    payload (bytes): Request body\n"
        "    timeout (float): Seconds to wait for the reply (default: 5.0)\n"
        "\n"
        "Raises:\n"
        "    RuntimeError: The connect or the request failed (nats.c's text): refused, timed out,\n"
        "        no responders\n"
        "    TypeError: An option configure_nats does not take, or of the wrong type\n"
        "    ValueError: An unusable option or timeout");
}

} // namespace bridge::module
