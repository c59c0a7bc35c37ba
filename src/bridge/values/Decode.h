// Reads a layout's fields out of one data block: the one decoder behind quarvel.decode and the
// values document. It allocates nothing; what it finds goes to a sink, element by element.
#pragma once

#include "bridge/values/Layout.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

namespace bridge::values {

// One element's value. Integers stay exact; a REAL stays a float, so that it is written as the
// shortest text that reads back to that REAL; a scaled number is a double.
struct Value {
    enum class Kind : std::uint8_t { Bool, Signed, Unsigned, Real32, Real64, Text, Invalid };
    Kind kind = Kind::Invalid;
    bool boolean = false;
    std::int64_t signedValue = 0;
    std::uint64_t unsignedValue = 0;
    float real32 = 0;
    double real64 = 0;
    std::span<const std::uint8_t> text;  // SHORT_STRING's characters, ISO 8859-1
};

// Little-endian, as on the wire, through one reader for every width.
template <typename Unsigned>
Unsigned readLittleEndian(const std::uint8_t* at) {
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        value |= static_cast<Unsigned>(static_cast<Unsigned>(at[i]) << (8 * i));
    }
    return value;
}

// Element `index` of `field`, whose bytes are all in `data`.
inline Value readElement(const Field& field, std::span<const std::uint8_t> data, std::uint32_t index) {
    Value value;
    const std::uint8_t* at = data.data() + field.offset + index * elementSize(field.type);
    const auto numberOf = [&](auto raw) {
        if (field.scaled()) {
            value.kind = Value::Kind::Real64;
            value.real64 = static_cast<double>(raw) * field.scale + field.add;
        } else if constexpr (std::is_same_v<decltype(raw), float>) {
            value.kind = Value::Kind::Real32;
            value.real32 = raw;
        } else if constexpr (std::is_same_v<decltype(raw), double>) {
            value.kind = Value::Kind::Real64;
            value.real64 = raw;
        } else if constexpr (std::is_signed_v<decltype(raw)>) {
            value.kind = Value::Kind::Signed;
            value.signedValue = raw;
        } else {
            value.kind = Value::Kind::Unsigned;
            value.unsignedValue = raw;
        }
    };
    switch (field.type) {
    case FieldType::BOOL: {
        const std::uint32_t bit = field.bit + index;
        value.kind = Value::Kind::Bool;
        value.boolean = ((data[field.offset + bit / 8] >> (bit % 8)) & 1) != 0;
        break;
    }
    case FieldType::SINT: numberOf(static_cast<std::int8_t>(at[0])); break;
    case FieldType::INT: numberOf(static_cast<std::int16_t>(readLittleEndian<std::uint16_t>(at))); break;
    case FieldType::DINT: numberOf(static_cast<std::int32_t>(readLittleEndian<std::uint32_t>(at))); break;
    case FieldType::LINT: numberOf(static_cast<std::int64_t>(readLittleEndian<std::uint64_t>(at))); break;
    case FieldType::USINT: numberOf(at[0]); break;
    case FieldType::UINT: numberOf(readLittleEndian<std::uint16_t>(at)); break;
    case FieldType::UDINT: numberOf(readLittleEndian<std::uint32_t>(at)); break;
    case FieldType::ULINT: numberOf(readLittleEndian<std::uint64_t>(at)); break;
    case FieldType::REAL: numberOf(std::bit_cast<float>(readLittleEndian<std::uint32_t>(at))); break;
    case FieldType::LREAL: numberOf(std::bit_cast<double>(readLittleEndian<std::uint64_t>(at))); break;
    case FieldType::BYTE: value.kind = Value::Kind::Unsigned; value.unsignedValue = at[0]; break;
    case FieldType::WORD: value.kind = Value::Kind::Unsigned; value.unsignedValue = readLittleEndian<std::uint16_t>(at); break;
    case FieldType::DWORD: value.kind = Value::Kind::Unsigned; value.unsignedValue = readLittleEndian<std::uint32_t>(at); break;
    case FieldType::LWORD: value.kind = Value::Kind::Unsigned; value.unsignedValue = readLittleEndian<std::uint64_t>(at); break;
    case FieldType::SHORT_STRING: {
        const std::uint8_t length = data[field.offset];
        // A length beyond the field's room reads other fields' bytes: not a value of this one.
        if (length <= field.count) {
            value.kind = Value::Kind::Text;
            value.text = data.subspan(field.offset + 1, length);
        }
        break;
    }
    }
    if ((value.kind == Value::Kind::Real32 && !std::isfinite(value.real32)) ||
        (value.kind == Value::Kind::Real64 && !std::isfinite(value.real64))) {
        value.kind = Value::Kind::Invalid;  // NaN and infinities have no JSON number
    }
    return value;
}

// Elements a field has as a value: a SHORT_STRING is one text, whatever its room.
inline std::uint32_t elementsOf(const Field& field) {
    return field.type == FieldType::SHORT_STRING ? 1 : field.count;
}

// Whether the block holds every byte of the field; a shorter block leaves it missing.
inline bool present(const Field& field, std::span<const std::uint8_t> data) {
    return field.offset + field.span() <= data.size();
}

} // namespace bridge::values
