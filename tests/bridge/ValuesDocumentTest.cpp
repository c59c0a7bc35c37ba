// The values document byte for byte, and its buffer, which never grows after the first document.
#include "bridge/values/Layout.h"
#include "bridge/values/ValuesDocument.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using bridge::values::FieldSpec;
using bridge::values::Layout;
using bridge::values::ValuesDocument;
using Bytes = std::vector<std::uint8_t>;

FieldSpec field(std::string name, std::string type, std::int64_t offset, std::optional<std::int64_t> bit = {},
                std::optional<std::int64_t> count = {}, std::optional<double> scale = {}) {
    FieldSpec spec;
    spec.name = std::move(name);
    spec.type = std::move(type);
    spec.offset = offset;
    spec.bit = bit;
    spec.count = count;
    spec.scale = scale;
    return spec;
}

// A weighing module's block: status word with two named bits, gross and tare, a scaled
// temperature, a counter, three raw channels, a batch name, and a field the short block lacks.
std::vector<FieldSpec> deviceFields() {
    return {field("status", "WORD", 0),          field("ready", "BOOL", 0, 0),
            field("overload", "BOOL", 1, 7),     field("gross", "REAL", 2),
            field("tare", "REAL", 6),            field("temperature", "INT", 10, {}, {}, 0.1),
            field("count", "ULINT", 12),         field("raw", "INT", 20, {}, 3),
            field("batch", "SHORT_STRING", 26, {}, 6), field("spare", "UDINT", 33)};
}

const Bytes kBlock = {
    0x01, 0x80,                                      // status 0x8001: ready, overload
    0xCD, 0xCC, 0xCC, 0x3D,                          // gross 0.1f
    0x00, 0x00, 0xC0, 0x7F,                          // tare NaN
    0xD7, 0x00,                                      // temperature 215 x 0.1
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // count 2^64 - 1
    0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F,              // raw -32768, -1, 32767
    0x04, 'A', '"', 0xE9, 0x01, 'z', 'z',            // batch: A, quote, e acute, 0x01 (room 6)
    0x00, 0x00,                                      // two of spare's four bytes
};

TEST(ValuesDocument, WritesEveryKindOfValueByteForByte) {
    const std::vector<FieldSpec> specs = deviceFields();
    const Layout layout(specs);
    ValuesDocument document(layout);
    std::string out;
    const ValuesDocument::Outcome outcome = document.write(1718000000123456789, 7, 2, kBlock, out);
    const std::string expected =
        "{\"timestamp_ns\":1718000000123456789,\"sequence\":7,\"connection\":2,\"layout\":\"" + layout.id() +
        "\",\"values\":{\"status\":32769,\"ready\":true,\"overload\":true,\"gross\":0.1,\"tare\":null,"
        "\"temperature\":21.5,\"count\":18446744073709551615,\"raw\":[-32768,-1,32767],"
        "\"batch\":\"A\\\"\xC3\xA9\\u0001\"},\"invalid\":[\"tare\"],\"missing\":[\"spare\"]}";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(outcome.invalid, 1u);
    EXPECT_EQ(outcome.missing, 1u);
}

TEST(ValuesDocument, AnEmptyBlockListsEveryFieldMissing) {
    const std::vector<FieldSpec> specs{field("a", "SINT", 0), field("b", "LREAL", 1, {}, 2)};
    const Layout layout(specs);
    ValuesDocument document(layout);
    std::string out;
    document.write(-1, 65535, 1, {}, out);
    EXPECT_EQ(out, "{\"timestamp_ns\":-1,\"sequence\":65535,\"connection\":1,\"layout\":\"" + layout.id() +
                       "\",\"values\":{},\"invalid\":[],\"missing\":[\"a\",\"b\"]}");
    const Bytes block = {0xFF, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF, 0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40};
    document.write(0, 0, 1, block, out);
    EXPECT_EQ(out, "{\"timestamp_ns\":0,\"sequence\":0,\"connection\":1,\"layout\":\"" + layout.id() +
                       "\",\"values\":{\"a\":-1,\"b\":[-1,3.141592653589793]},\"invalid\":[],\"missing\":[]}");
}

TEST(ValuesDocument, TheLongestDocumentFitsTheBufferOfTheFirst) {
    // Every value at its longest text: negative doubles with all digits, strings of escapes.
    const std::vector<FieldSpec> specs{field("x", "LREAL", 0, {}, 10), field("text", "SHORT_STRING", 80, {}, 255),
                                       field("n", "LINT", 400)};
    const Layout layout(specs);
    ValuesDocument document(layout);
    std::string out;
    document.write(0, 0, 1, {}, out);
    const char* const buffer = out.data();
    const std::size_t capacity = out.capacity();
    Bytes worst(408, 0x01);
    for (std::size_t i = 0; i < 80; i += 8) {  // -2.2250738585072014e-308 ten times
        const Bytes smallest = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x80};
        std::copy(smallest.begin(), smallest.end(), worst.begin() + static_cast<std::ptrdiff_t>(i));
    }
    worst[80] = 255;
    for (std::size_t i = 400; i < 408; ++i) worst[i] = i == 407 ? 0x80 : 0x00;  // -2^63
    document.write(INT64_MIN, 65535, UINT64_MAX, worst, out);
    EXPECT_EQ(out.data(), buffer);
    EXPECT_EQ(out.capacity(), capacity);
    EXPECT_LE(out.size(), document.longest());
    EXPECT_NE(out.find("-2.2250738585072014e-308"), std::string::npos);
    EXPECT_NE(out.find("\"n\":-9223372036854775808"), std::string::npos);
}

} // namespace
