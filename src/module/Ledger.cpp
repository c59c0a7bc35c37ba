// Binding of configure_ledger and _ledger_problem; see Ledger.h.
#include "module/Ledger.h"

#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace bridge::module {

void bindConfigureLedger(py::class_<bridge::Quarvel>& type, py::module_& module) {
    type.def(
        "configure_ledger",
        [](bridge::Quarvel& self, const std::optional<std::string>& subject) {
            try {
                self.configureLedger(subject);
            } catch (const std::invalid_argument& error) {
                throw py::value_error(error.what());
            }
        },
        py::arg("subject") = py::none(),
        "Set the subject of the ledger documents, used from the next start()\n"
        "\n"
        "The ledger is one JSON document per event of the data path: a connection opened, a gap or\n"
        "a discontinuity in the PLC's sequence counts, a connection lost, the reopen attempts of an\n"
        "outage (at most one document a minute), samples NATS never took. It is on by default.\n"
        "\n"
        "Args:\n"
        "    subject (str): NATS subject of the ledger; None (default) for nats_subject + '.ledger',\n"
        "        '' for no ledger\n"
        "\n"
        "Raises:\n"
        "    ValueError: A subject no message can be published on, or the bridge's nats_subject");
    module.def(
        "_ledger_problem",
        [](const std::optional<std::string>& subject, const std::string& natsSubject) {
            return bridge::Quarvel::ledgerProblem(subject, natsSubject);
        },
        py::arg("subject"), py::arg("nats_subject"),
        "What configure_ledger would refuse for a bridge of nats_subject, as one line; empty when usable");
}

} // namespace bridge::module
