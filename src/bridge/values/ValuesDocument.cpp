// Writes a values document with to_chars and appends only, within the capacity reserved from
// the layout; SHORT_STRING characters (ISO 8859-1) are the only text that needs escaping.
#include "bridge/values/ValuesDocument.h"

#include "bridge/nats/DecimalText.h"
#include "bridge/values/Decode.h"

#include <string_view>

namespace bridge::values {
namespace {

constexpr std::string_view kTimestampKey = "{\"timestamp_ns\":";
constexpr std::string_view kSequenceKey = ",\"sequence\":";
constexpr std::string_view kConnectionKey = ",\"connection\":";
constexpr std::string_view kLayoutKey = ",\"layout\":\"";
constexpr std::string_view kValuesKey = "\",\"values\":{";
constexpr std::string_view kInvalidKey = "},\"invalid\":[";
constexpr std::string_view kMissingKey = "],\"missing\":[";
constexpr std::string_view kEnd = "]}";
constexpr std::size_t kLongestNumber = 24;   // "-1.7976931348623157e+308", or a 64-bit integer
constexpr std::size_t kLongestCharacter = 6; // \u00XX

void appendLatin1(std::string& out, std::span<const std::uint8_t> text) {
    constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const std::uint8_t byte : text) {
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else {  // the code point of the byte, in UTF-8
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    out += '"';
}

// Appends the element; false when it has no JSON value (null written).
bool appendValue(std::string& out, const Value& value) {
    switch (value.kind) {
    case Value::Kind::Bool: out += value.boolean ? "true" : "false"; return true;
    case Value::Kind::Signed: nats::appendDecimal(out, value.signedValue); return true;
    case Value::Kind::Unsigned: nats::appendDecimal(out, value.unsignedValue); return true;
    case Value::Kind::Real32: appendShortest(out, value.real32); return true;
    case Value::Kind::Real64: appendShortest(out, value.real64); return true;
    case Value::Kind::Text: appendLatin1(out, value.text); return true;
    case Value::Kind::Invalid: break;
    }
    out += "null";
    return false;
}

void appendNames(std::string& out, const Layout& layout, const std::vector<std::uint32_t>& indexes) {
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        if (i != 0) out += ',';
        out += '"';
        out += layout.fields()[indexes[i]].name;  // names never need escaping
        out += '"';
    }
}

} // namespace

ValuesDocument::ValuesDocument(const Layout& layout) : layout(layout) {
    invalidFields.reserve(layout.fields().size());
    missingFields.reserve(layout.fields().size());
    bound = kTimestampKey.size() + kSequenceKey.size() + kConnectionKey.size() + kLayoutKey.size() +
            kValuesKey.size() + kInvalidKey.size() + kMissingKey.size() + kEnd.size() + 3 * kLongestNumber +
            layout.id().size();
    for (const Field& field : layout.fields()) {
        const std::size_t name = field.name.size() + 3;  // "name" and a comma
        const std::size_t value = field.type == FieldType::SHORT_STRING
                                      ? 2 + kLongestCharacter * field.count
                                      : 2 + field.count * (kLongestNumber + 1);
        bound += name + 1 + value + 2 * name;  // in "values", and in "invalid" or "missing"
    }
}

ValuesDocument::Outcome ValuesDocument::write(std::int64_t timestampNs, std::uint16_t sequence,
                                              std::uint64_t connection, std::span<const std::uint8_t> data,
                                              std::string& out) {
    out.clear();
    out.reserve(bound);  // the first document only
    invalidFields.clear();
    missingFields.clear();
    out += kTimestampKey;
    nats::appendDecimal(out, timestampNs);
    out += kSequenceKey;
    nats::appendDecimal(out, sequence);
    out += kConnectionKey;
    nats::appendDecimal(out, connection);
    out += kLayoutKey;
    out += layout.id();
    out += kValuesKey;
    bool first = true;
    const std::vector<Field>& fields = layout.fields();
    for (std::uint32_t index = 0; index < fields.size(); ++index) {
        const Field& field = fields[index];
        if (!present(field, data)) {
            missingFields.push_back(index);
            continue;
        }
        if (!first) out += ',';
        first = false;
        out += '"';
        out += field.name;
        out += "\":";
        const std::uint32_t elements = elementsOf(field);
        const bool list = field.type != FieldType::SHORT_STRING && field.count != 1;
        bool valid = true;
        if (list) out += '[';
        for (std::uint32_t i = 0; i < elements; ++i) {
            if (i != 0) out += ',';
            valid = appendValue(out, readElement(field, data, i)) && valid;
        }
        if (list) out += ']';
        if (!valid) invalidFields.push_back(index);
    }
    out += kInvalidKey;
    appendNames(out, layout, invalidFields);
    out += kMissingKey;
    appendNames(out, layout, missingFields);
    out += kEnd;
    return {invalidFields.size(), missingFields.size()};
}

} // namespace bridge::values
