// A Python layout (a list of dicts) turned into the bridge's, and decoded values turned into
// Python objects. Keys and Python types are judged here; every other rule is the layout's own.
#include "module/Values.h"

#include "bridge/values/Decode.h"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <array>
#include <optional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
using bridge::values::FieldSpec;
using bridge::values::Value;

namespace bridge::module {
namespace {

// The annotation Python sees; the items are judged by specOf.
using LayoutList = py::typing::List<py::dict>;
using OptionalDeadband = py::typing::Optional<py::typing::Dict<py::str, py::float_>>;
using OptionalSeconds = py::typing::Optional<py::float_>;

constexpr std::array<const char*, 9> kKeys{"name", "type", "offset", "bit", "count", "scale", "add", "unit", "description"};

std::string typeOf(py::handle object) { return py::str(py::type::handle_of(object).attr("__name__")); }

std::string known() {
    std::string text;
    for (const char* key : kKeys) text += text.empty() ? std::string(key) : ", " + std::string(key);
    return text;
}

FieldSpec specOf(std::size_t index, py::handle item) {
    if (!py::isinstance<py::dict>(item)) {
        throw py::value_error(values::fieldLabel(index, "") + ": a field is a dict, not " + typeOf(item));
    }
    const auto dict = py::reinterpret_borrow<py::dict>(item);
    FieldSpec spec;
    if (dict.contains("name")) {
        const py::handle name = dict["name"];
        if (!py::isinstance<py::str>(name)) {
            throw py::value_error(values::fieldLabel(index, "") + ": name must be a str, not " + typeOf(name));
        }
        spec.name = name.cast<std::string>();
    }
    const auto refuse = [&](const std::string& problem) {
        throw py::value_error(values::fieldLabel(index, spec.name) + ": " + problem);
    };
    for (const auto& [keyObject, value] : dict) {
        if (!py::isinstance<py::str>(keyObject)) refuse("a key must be a str, not " + typeOf(keyObject));
        const std::string key = keyObject.cast<std::string>();
        const auto text = [&]() {
            if (!py::isinstance<py::str>(value)) refuse(key + " must be a str, not " + typeOf(value));
            return value.cast<std::string>();
        };
        const auto integer = [&]() {
            if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) {
                refuse(key + " must be an int, not " + typeOf(value));
            }
            int overflow = 0;
            const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            // Beyond 64 bits is beyond every range: refused by the layout with the bound.
            return overflow > 0 ? std::numeric_limits<std::int64_t>::max()
                   : overflow < 0 ? std::numeric_limits<std::int64_t>::min()
                                  : static_cast<std::int64_t>(number);
        };
        const auto number = [&]() {
            if (!(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) || py::isinstance<py::bool_>(value)) {
                refuse(key + " must be a number, not " + typeOf(value));
            }
            return value.cast<double>();
        };
        if (key == "name") continue;
        else if (key == "type") spec.type = text();
        else if (key == "offset") spec.offset = integer();
        else if (key == "bit") spec.bit = integer();
        else if (key == "count") spec.count = integer();
        else if (key == "scale") spec.scale = number();
        else if (key == "add") spec.add = number();
        else if (key == "unit") spec.unit = text();
        else if (key == "description") spec.description = text();
        else refuse("unknown key \"" + key + "\" (known: " + known() + ")");
    }
    return spec;
}

py::object pythonOf(const Value& value) {
    switch (value.kind) {
    case Value::Kind::Bool: return py::bool_(value.boolean);
    case Value::Kind::Signed: return py::int_(value.signedValue);
    case Value::Kind::Unsigned: return py::int_(value.unsignedValue);
    case Value::Kind::Real32: return py::float_(static_cast<double>(value.real32));
    case Value::Kind::Real64: return py::float_(value.real64);
    case Value::Kind::Text:
        // ISO 8859-1: every byte is the character of that code point.
        return py::reinterpret_steal<py::object>(PyUnicode_DecodeLatin1(
            reinterpret_cast<const char*>(value.text.data()), static_cast<Py_ssize_t>(value.text.size()), nullptr));
    case Value::Kind::Invalid: break;
    }
    return py::none();
}

} // namespace

values::Layout layoutOf(py::handle fields) {
    if (!py::isinstance<py::list>(fields) && !py::isinstance<py::tuple>(fields)) {
        throw py::value_error("layout must be a list of dicts, not " + typeOf(fields));
    }
    std::vector<FieldSpec> specs;
    std::size_t index = 0;
    for (const py::handle item : fields) specs.push_back(specOf(index++, item));
    try {
        return values::Layout(specs);
    } catch (const std::invalid_argument& refused) {
        throw py::value_error(refused.what());
    }
}

namespace {

// The keywords of configure_values as the bridge takes them; TypeError for a wrong type.
values::ValuesRequest requestOf(const std::string& subject, bool changesOnly, const OptionalDeadband& deadband,
                                const OptionalSeconds& maxInterval, bool raw) {
    const auto isNumber = [](py::handle value) {
        return (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) && !py::isinstance<py::bool_>(value);
    };
    values::ValuesRequest request{.subject = subject, .changesOnly = changesOnly, .raw = raw};
    if (!maxInterval.is_none()) {
        if (!isNumber(maxInterval)) {
            throw py::type_error("configure_values: max_interval must be a number of seconds (int or float), not " +
                                 typeOf(maxInterval));
        }
        request.maxIntervalSeconds = maxInterval.cast<double>();
    }
    if (!deadband.is_none()) {
        if (!py::isinstance<py::dict>(deadband)) {
            throw py::type_error("configure_values: deadband must be a dict of field name to number, not " +
                                 typeOf(deadband));
        }
        for (const auto& [name, band] : py::reinterpret_borrow<py::dict>(deadband)) {
            if (!py::isinstance<py::str>(name) || !isNumber(band)) {
                throw py::type_error("configure_values: deadband must be a dict of field name to number, not " +
                                     typeOf(name) + " to " + typeOf(band));
            }
            request.deadband.emplace_back(name.cast<std::string>(), band.cast<double>());
        }
    }
    return request;
}

} // namespace

void bindConfigureValues(py::class_<bridge::Quarvel>& type) {
    type.def(
        "configure_values",
        [](bridge::Quarvel& self, const LayoutList& layoutFields, const std::string& subject, bool changesOnly,
           const OptionalDeadband& deadband, const OptionalSeconds& maxInterval, bool raw) {
            values::ValuesRequest request = requestOf(subject, changesOnly, deadband, maxInterval, raw);
            values::Layout layout = layoutOf(layoutFields);
            try {
                self.configureValues(std::move(layout), std::move(request));
            } catch (const std::invalid_argument& refused) {
                throw py::value_error(refused.what());
            }
        },
        py::arg("layout"), py::arg("subject"), py::kw_only(), py::arg("changes_only") = false,
        py::arg("deadband") = py::none(), py::arg("max_interval") = py::none(), py::arg("raw") = true,
        "Publish each sample's values, named and typed by a layout, from the next start\n"
        "\n"
        "Each sample then also gives a one-line JSON document on `subject`: timestamp_ns (time of\n"
        "receipt), sequence, connection (the I/O connection's number since start), layout (its\n"
        "content id), values (field name to value), invalid (fields with NaN, an infinity or an\n"
        "overlong SHORT_STRING, null in values) and missing (fields the sample lacks).\n"
        "\n"
        "Args:\n"
        "    layout (list): Fields as quarvel.decode takes them; each must fit in t2o_size\n"
        "    subject (str): NATS subject of the values documents (not nats_subject while raw=True)\n"
        "    changes_only (bool): A document only when a field changed beyond its deadband, or when\n"
        "        max_interval passed since the last one (default: False)\n"
        "    deadband (dict): Field name to absolute deadband in the field's unit; a field without\n"
        "        one counts any change (default: None)\n"
        "    max_interval (float): Seconds after which a document goes out unchanged (default: 60)\n"
        "    raw (bool): Still publish the raw message on nats_subject (default: True)\n"
        "\n"
        "Raises:\n"
        "    TypeError: A deadband or max_interval of the wrong type\n"
        "    ValueError: A layout or setting that can never work, in one line naming it");
    type.def(
        "_latest_values",
        [](const bridge::Quarvel& self) { return self.latestValuesDocument(); },
        "The values document the bridge published last (its JSON text), None while none was; for a\n"
        "status view, which reads it now and then: the publishing thread keeps a copy of each");
}

void bindValues(py::module_& module) {
    module.def(
        "_values_problem",
        [](const LayoutList& layoutFields, const std::string& subject, const std::string& natsSubject,
           std::uint16_t t2oSize, bool changesOnly, const OptionalDeadband& deadband,
           const OptionalSeconds& maxInterval, bool raw) -> std::optional<std::string> {
            try {
                values::judgeValues(layoutOf(layoutFields), requestOf(subject, changesOnly, deadband, maxInterval, raw),
                                    natsSubject, t2oSize);
            } catch (const std::invalid_argument& refused) {
                return refused.what();
            } catch (const py::builtin_exception& refused) {  // the ValueError or TypeError configure_values raises
                return refused.what();
            }
            return std::nullopt;
        },
        py::kw_only(), py::arg("layout"), py::arg("subject"), py::arg("nats_subject"), py::arg("t2o_size"),
        py::arg("changes_only") = false, py::arg("deadband") = py::none(), py::arg("max_interval") = py::none(),
        py::arg("raw") = true,
        "What configure_values would refuse for a bridge of nats_subject and t2o_size, in one line; None when usable");
    module.def(
        "decode",
        [](const LayoutList& layoutFields, const py::bytes& data) {
            const values::Layout layout = layoutOf(layoutFields);
            const std::string_view bytes = data;
            const std::span<const std::uint8_t> block(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            py::dict result;
            for (const values::Field& field : layout.fields()) {
                if (!values::present(field, block)) continue;
                const std::uint32_t elements = values::elementsOf(field);
                if (field.type == values::FieldType::SHORT_STRING || field.count == 1) {
                    result[py::str(field.name)] = pythonOf(values::readElement(field, block, 0));
                    continue;
                }
                py::list list(elements);
                for (std::uint32_t i = 0; i < elements; ++i) {
                    list[i] = pythonOf(values::readElement(field, block, i));
                }
                result[py::str(field.name)] = list;
            }
            return result;
        },
        py::arg("layout"), py::arg("data"),
        "The values of a data block's fields, read as the layout says\n"
        "\n"
        "Args:\n"
        "    layout (list): Fields as dicts with name, type, offset and, where they apply, bit, count,\n"
        "        scale, add, unit, description\n"
        "    data (bytes): The T->O data block (a binary raw message without its 2 sequence bytes)\n"
        "\n"
        "Returns:\n"
        "    dict: Field name to value (a list for count > 1). A field whose bytes the block lacks is\n"
        "    absent; NaN, an infinity or a SHORT_STRING longer than its room is None\n"
        "\n"
        "Raises:\n"
        "    ValueError: A layout that can never be read, in one line naming the field");
    module.def(
        "layout_id", [](const LayoutList& layoutFields) { return layoutOf(layoutFields).id(); }, py::arg("layout"),
        "The layout's content id: the first 16 bytes of the SHA-256 of its canonical JSON, in hex\n"
        "\n"
        "Args:\n"
        "    layout (list): Fields as quarvel.decode takes them\n"
        "\n"
        "Returns:\n"
        "    str: 32 lower-case hexadecimal digits\n"
        "\n"
        "Raises:\n"
        "    ValueError: A layout that can never be read, in one line naming the field");
}

} // namespace bridge::module
