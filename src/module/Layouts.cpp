// A consumer's side of the layout registry, in Python with the standard library: a JetStream
// message get per unknown id, cached; the id is checked against the layout that comes back.
#include "module/Layouts.h"

#include <pybind11/eval.h>

namespace py = pybind11;

namespace bridge::module {
namespace {

constexpr const char* kSource = R"python(
import base64
import json

BUCKET = "quarvel_layouts"
HEADER = "Quarvel-Layout"


class Registry:
    """The layouts a NATS key-value bucket keeps, read on first use and cached by id

    Args:
        nats_url (str): NATS server URL, or a comma-separated list
        bucket (str): The bucket the bridges keep their layouts in (default: 'quarvel_layouts')
        timeout (float): Seconds to wait for each answer (default: 5.0)
        **nats_options: Options as Quarvel.configure_nats takes them (creds, tls_ca, ...)
    """

    def __init__(self, nats_url, bucket=BUCKET, timeout=5.0, **nats_options):
        self.nats_url = nats_url
        self.bucket = bucket
        self.timeout = timeout
        self._options = nats_options
        self._cache = {}

    def get(self, layout_id):
        """The layout of this content id, as quarvel.decode takes it

        Raises:
            LookupError: Not a layout id, or the bucket holds no layout of this id
            RuntimeError: NATS did not answer (the request's text)
            ValueError: The layout kept under this id does not have this id
        """
        layout = self._cache.get(layout_id)
        if layout is not None:
            return layout
        if not (isinstance(layout_id, str) and len(layout_id) == 32 and all(c in "0123456789abcdef" for c in layout_id)):
            raise LookupError(f"not a layout id: {layout_id!r}")
        body = json.dumps({"last_by_subj": f"$KV.{self.bucket}.{layout_id}"}).encode()
        reply = json.loads(_quarvel._nats_request(self.nats_url, f"$JS.API.STREAM.MSG.GET.KV_{self.bucket}", body,
                                                  self.timeout, **self._options))
        if "error" in reply:
            raise LookupError(f"layout {layout_id} not in the bucket {self.bucket}: "
                              f"{reply['error'].get('description', reply['error'])}")
        fields = json.loads(base64.b64decode(reply["message"]["data"]))
        # The canonical form writes every key, null for what a field does not have.
        layout = [{key: value for key, value in field.items() if value is not None} for field in fields]
        kept = _quarvel.layout_id(layout)
        if kept != layout_id:
            raise ValueError(f"the bucket {self.bucket} keeps under {layout_id} a layout whose id is {kept}")
        self._cache[layout_id] = layout
        return layout


def decode_message(headers, payload, registry):
    """The values of a raw sample message, decoded with the layout its header names

    Args:
        headers (dict): The message's headers, name to value (or to a list of values)
        payload (bytes): The raw message: binary (sequence and data) or JSON (its "data" in hex)
        registry (Registry): Where the layout of the header's id is read

    Returns:
        dict: Field name to value, as quarvel.decode gives them

    Raises:
        LookupError: No Quarvel-Layout header, or a layout the registry does not keep
    """
    layout_id = None
    for name, value in headers.items():
        if name.lower() == HEADER.lower():
            layout_id = value[0] if isinstance(value, (list, tuple)) else value
    if layout_id is None:
        raise LookupError("no Quarvel-Layout header: the message was published without a layout")
    payload = bytes(payload)
    # A JSON raw message always begins so; a binary one begins with its sequence number.
    data = bytes.fromhex(json.loads(payload)["data"]) if payload.startswith(b'{"timestamp":') else payload[2:]
    return _quarvel.decode(registry.get(layout_id), data)
)python";

} // namespace

void bindLayouts(py::module_& module) {
    py::module_ layouts = module.def_submodule(
        "layouts", "The layout registry: layouts by content id from the NATS key-value bucket the bridges keep them in");
    py::dict names = layouts.attr("__dict__");
    names["_quarvel"] = module;
    py::exec(kSource, names);
    module.attr("decode_message") = layouts.attr("decode_message");
    py::module_::import("sys").attr("modules")["quarvel.layouts"] = layouts;
}

} // namespace bridge::module
