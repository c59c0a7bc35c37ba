// Binding of configure_connection and _connection_problem; see ConnectionOptions.h.
#include "module/ConnectionOptions.h"

#include <pybind11/stl.h>

#include <optional>
#include <string>

namespace py = pybind11;

namespace bridge::module {

void bindConfigureConnection(py::class_<bridge::Quarvel>& type, py::module_& module) {
    type.def(
        "configure_connection",
        [](bridge::Quarvel& self, const std::string& t2o, const std::optional<std::string>& interface) {
            if (const std::string problem = ConnectionOptions::problem(t2o, interface); !problem.empty()) {
                throw py::value_error("configure_connection: " + problem);
            }
            self.configureConnection({.multicastT2o = t2o == ConnectionOptions::kMulticast,
                                      .interface = interface.value_or("")});
        },
        py::kw_only(), py::arg("t2o") = std::string(ConnectionOptions::kPointToPoint),
        py::arg("interface") = py::none(),
        "Set how the PLC sends its T->O data, used from the next start()\n"
        "\n"
        "Each call replaces the options given before. With multicast the Forward Open asks for a\n"
        "multicast T->O connection (O->T stays point-to-point), the bridge joins the group the PLC\n"
        "names in its reply and receives on that group's port; bridges on one host may then share\n"
        "port 2222, each on its own group.\n"
        "\n"
        "Args:\n"
        "    t2o (str): 'point-to-point' (default) or 'multicast'\n"
        "    interface (str): Multicast only: the network interface (name or IPv4 address) to join\n"
        "        the group on (default: the interface of the route to the PLC)\n"
        "\n"
        "Raises:\n"
        "    ValueError: An unknown t2o, or an interface without multicast or empty");
    module.def(
        "_connection_problem",
        [](const std::string& t2o, const std::optional<std::string>& interface) {
            return ConnectionOptions::problem(t2o, interface);
        },
        py::kw_only(), py::arg("t2o") = std::string(ConnectionOptions::kPointToPoint), py::arg("interface") = py::none(),
        "What configure_connection would refuse in these values, as one line; empty when usable");
}

} // namespace bridge::module
