/*
 * Pins what the JSON reader and writer, the text map and the base64 codec accept, refuse and
 * produce, down to the byte offset in an error. Tables settle the rules on short inputs; loops
 * then slide one special byte along a long run, so that bulk handling has to agree with those
 * rules. The loops send text through the writer or encoder and back, so a failure there may come
 * from either side, and the tables help tell which. The tests share no state and need no order,
 * and the random data comes from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "qvproto/json_in_place.hpp"
#include "qvproto/json_value.hpp"
#include "qvproto/text_map.hpp"

namespace qvproto {
namespace {

// Folds both outcomes into one string, so a table can compare success and failure alike. The
// marker for success cannot be mistaken for one of the error texts expected here.
std::string error_of(std::string_view text) {
    auto r = parse_json(text);
    return r ? std::string("<ok>") : r.error();
}

// Gives balanced brackets, so depth is the only thing that can be refused: 64 levels pass, while
// the 65th bracket, at offset 64, is one too many.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(JsonReader, ErrorsCarryTheirOffset) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "unexpected end at 0"},
        {"  ", "unexpected end at 2"},
        {"{\"a\":1} x", "trailing characters at 8"},
        {std::string(65, '['), "nested too deeply at 64"},
        {"[1,]", "unexpected character at 3"},
        {"{\"a\":1,}", "expected key at 7"},
        {"{\"a\" 1}", "expected : at 5"},
        {"[1 2]", "expected , or ] at 3"},
        {"[1", "expected , or ] at 2"},
        {"{\"a\":1", "expected , or } at 6"},
        {"-", "bad number at 1"},
        {"[1e]", "bad number at 3"},
        {"1.2.3", "bad number at 5"},
        {"1-2", "bad number at 3"},
        {"+1", "unexpected character at 0"},
        {"tru", "bad literal at 0"},
        {"nul", "bad literal at 0"},
        {"\"\\u12\"", "bad \\u escape at 3"},
        {"\"\\ud800\\u12x4\"", "bad \\u escape at 9"},
        {"\"\\-\"", "bad escape at 3"},
        {"\"\\", "bad escape at 1"},
        {"\"abc", "unterminated string at 4"},
        {"{1:2}", "expected key at 1"},
        {"NaN", "unexpected character at 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Every value counts against the limit, members and items alike, at any depth.
TEST(JsonReader, RefusesADocumentOfMoreValuesThanItsLimit) {
    using Kind = JsonReadError::Kind;
    struct Case {
        std::string_view text;
        std::size_t limit;
        // Empty when the document must be read; otherwise the kind of error it must give.
        std::optional<Kind> refusal;
    };
    // A container counts as one value besides its contents: the nested case is two objects, one
    // array and two numbers, so 5 passes and 4 does not. The count is checked as values are met,
    // so whichever problem comes first decides the kind. In "[0,0,x]" with a limit of 2, the array
    // and the first zero use up the limit and the second zero is refused before x is seen; with 9,
    // x is reached and is malformed.
    for (const auto& c : {Case{"[0,0,0]", 4, {}}, Case{"[0,0,0]", 3, Kind::TooManyValues},
                          Case{R"({"a":{"b":[1,2]}})", 5, {}}, Case{R"({"a":{"b":[1,2]}})", 4, Kind::TooManyValues},
                          Case{"0", 0, Kind::TooManyValues}, Case{"[0,x]", 9, Kind::Malformed},
                          Case{"[0,0,x]", 2, Kind::TooManyValues}, Case{"[0,0,x]", 9, Kind::Malformed}}) {
        auto value = parse_json(c.text, c.limit);
        EXPECT_EQ(value.has_value(), !c.refusal) << c.text << " " << c.limit;
        if (!value) {
            EXPECT_EQ(value.error().kind, *c.refusal) << c.text << " " << c.limit;
            // The kind and the wording must agree in both directions, so a malformed document may
            // not carry the limit's text either.
            EXPECT_EQ(value.error().text.starts_with("too many values at "), c.refusal == Kind::TooManyValues)
                << value.error().text;
        }
    }
}

TEST(JsonReader, AcceptsLenientForms) {
    EXPECT_EQ(error_of("{\"a\":1}\r\n"), "<ok>");
    EXPECT_EQ(error_of(nested(64)), "<ok>");
    // The literal ends after four letters, so the error is about what follows it, not about the
    // literal.
    EXPECT_EQ(error_of("nullx"), "trailing characters at 4");
    // Leading zeros, a bare trailing point and a missing leading digit are all read. Out of range
    // is no error: too large becomes an infinity with its sign, too small becomes zero, and 4e-320
    // survives as a subnormal.
    const struct {
        std::string text;
        double value;
    } numbers[] = {
        {"007", 7}, {"1.", 1}, {"-.5", -0.5}, {"1e400", std::numeric_limits<double>::infinity()},
        {"-1e400", -std::numeric_limits<double>::infinity()}, {"1e-400", 0}, {"0.1e+1", 1},
        {"123456789012345678901234567890", 1.2345678901234568e29}, {"4e-320", 4e-320},
    };
    for (const auto& n : numbers) {
        auto v = parse_json(n.text);
        ASSERT_TRUE(v) << n.text << ": " << v.error();
        EXPECT_EQ(*v->as_number(), n.value) << n.text;
    }
    // Negative zero compares equal to zero, so the table could not show a lost sign; only the sign
    // bit can.
    EXPECT_TRUE(std::signbit(*parse_json("-1e-400")->as_number()));
}

// A surrogate pair joins into one code point: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
// 0x1F600, four bytes in UTF-8. Half a pair becomes U+FFFD, and whatever follows it, escaped or
// not, is still read by itself.
TEST(JsonReader, StringEscapes) {
    const struct {
        std::string text;
        // The expected bytes before "A" sit in a literal of their own, because a hex escape would
        // take the A as another digit. The value holding a NUL gives its length, or it would end
        // there.
        std::string value;
    } cases[] = {
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\ud83dx")", "\xEF\xBF\xBDx"},
        {R"("\ude00")", "\xEF\xBF\xBD"},
        {R"("\u+041")", "A"},
        {R"("\u00e9\u0000")", std::string("\xC3\xA9\0", 3)},
        {R"("\"\/\\\b\f\n\r\t")", "\"/\\\b\f\n\r\t"},
        {"\"a\nb\"", "a\nb"},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error();
        EXPECT_EQ(*v->as_string(), c.value) << c.text;
    }
    // A plus sign passes as part of the four digits, as the table shows, but a minus sign does
    // not.
    EXPECT_EQ(error_of(R"("\u-041")"), "bad \\u escape at 3");
}

// A quote or an escape at every place of a run longer than a few vector steps, read plainly and
// lifted: the text reads back, and a string is lifted exactly when it holds no escape.
TEST(JsonReader, EscapesAnywhereInALongRun) {
    const std::string base(600, 'k');
    // The bound is inclusive, so the special text also lands right after the last letter, next to
    // the closing quote.
    for (std::size_t at = 0; at <= base.size(); ++at) {
        for (const char* special : {"", "\"", "\\", "\n", "\xC3\xA9"}) {
            std::string text = base;
            text.insert(at, special);
            const std::string json = write_json(json_string(text));
            auto plain = parse_json(json);
            ASSERT_TRUE(plain) << at << ": " << plain.error();
            EXPECT_EQ(*plain->as_string(), text) << at;
            const std::string document = "{\"o\":{\"s\":" + json + ",\"t\":\"x\"}}";
            // Names the outer member, then the inner one whose text is to be lifted; the last
            // field starts empty and is filled only when the lift happens.
            LiftedString lift{"o", "s", std::nullopt};
            auto lifted = parse_json_lifting(document, lift);
            ASSERT_TRUE(lifted) << at << ": " << lifted.error();
            const bool escaped = json.find('\\') != std::string::npos;
            ASSERT_EQ(lift.text.has_value(), !escaped) << at << " " << special;
            // An escaped string has to be decoded, so it stays in the tree and is looked up there;
            // a lifted one is read from the lift itself. Either way the text must be the same.
            EXPECT_EQ(lift.text ? std::string(*lift.text) : *object_get(*object_get(*lifted, "o"), "s")->as_string(),
                      text)
                << at;
            // The member after the string shows that reading went on at the right place once the
            // long string was passed.
            EXPECT_EQ(*object_get(*object_get(*lifted, "o"), "t")->as_string(), "x") << at;
        }
        // With the closing quote gone the error lies at the end of input: one opening quote plus
        // the letters before it.
        EXPECT_EQ(error_of("\"" + base.substr(0, at)), fmt::format("unterminated string at {}", at + 1));
    }
}

// Numbers take the shortest digits that read back to the same double, written out without an
// exponent. The largest 64-bit integer rounds to 2^64 as a double, whose 17 significant digits are
// then padded with zeros. Negative zero loses its sign.
TEST(JsonWriter, NumbersAndStrings) {
    const struct {
        double value;
        std::string text;
    } numbers[] = {
        {3, "3"}, {-3, "-3"}, {-0.0, "0"}, {2.5, "2.5"}, {1e15, "1000000000000000"},
        {1e16, "10000000000000000"}, {0.1, "0.1"}, {0.0000001, "0.0000001"}, {-2.5, "-2.5"},
        {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"}, {18446744073709551615.0, "18446744073709552000"},
        {1e21, "1" + std::string(21, '0')}, {123.456, "123.456"}, {-1.5e-7, "-0.00000015"},
        {5e-324, "0." + std::string(323, '0') + "5"}, {1e15 + 0.5, "1000000000000000.5"},
    };
    for (const auto& n : numbers) EXPECT_EQ(write_json(JsonValue(n.value)), n.text);
    EXPECT_EQ(write_json(json_string("\x01/\"\\\n\r\t\x08\x0c\x7f\xC3\xA9")),
              "\"\\u0001/\\\"\\\\\\n\\r\\t\\u0008\\u000c\x7f\xC3\xA9\"");
    // The reader takes a raw line break inside a string, but the writer escapes it, so such text
    // is not written back byte for byte.
    auto raw = parse_json("\"a\nb\"");
    EXPECT_EQ(write_json(*raw), "\"a\\nb\"");
}

TEST(JsonValue, BuildAndLookUp) {
    JsonValue o = JsonValue::object();
    put_member(o, "s", "text");
    put_member(o, "b", true);
    // This is 2^53 + 1, which a double cannot hold; it rounds to the even neighbour ending in 992.
    // Integers above 2^53 may change when stored as numbers.
    put_member(o, "n", std::uint64_t{9007199254740993ULL});
    put_member(o, "i", std::int32_t{-7});
    put_member(o, "a", json_text_array(std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(write_json(o), R"({"s":"text","b":true,"n":9007199254740992,"i":-7,"a":["x","y"]})");
    JsonValue not_object = JsonValue::array();
    // Adding a member to something other than an object changes nothing and reports nothing.
    put_member(not_object, "k", "v");
    EXPECT_EQ(write_json(not_object), "[]");

    auto doc = parse_json(R"({"k":1,"k":2,"t":"x"})");
    ASSERT_TRUE(doc);
    // Duplicate keys are all kept in the tree, and a lookup returns the first.
    EXPECT_EQ(doc->as_object()->size(), 3u);
    EXPECT_EQ(*object_get(*doc, "k")->as_number(), 1);
    EXPECT_EQ(object_get(*doc, "K"), nullptr);
    // A member of the wrong type gives the same error as an absent one, so callers cannot tell the
    // two apart.
    EXPECT_EQ(get_text(*doc, "k").error(), "missing k");
    EXPECT_EQ(get_number(*doc, "t").error(), "missing t");
    EXPECT_EQ(get_number(*doc, "none").error(), "missing none");
    EXPECT_EQ(*get_text(*doc, "t"), "x");
    EXPECT_EQ(get_text_or_empty(*doc, "k"), "");
}

TEST(TextMap, OrderAndDuplicates) {
    auto members = parse_json(R"({"k":"a","k":"b","n":5})");
    // Here the last duplicate wins, unlike a lookup in the tree, and the member that is not text
    // is dropped.
    EXPECT_EQ(text_map_from_members(*members), (TextMap{{"k", "b"}}));
    EXPECT_TRUE(text_map_from_members(JsonValue(1.0)).empty());
    const TextPair pairs[] = {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"\xC3\xA9", "4"}, {"ab", "5"}};
    const TextMap map = text_map_from_pairs(pairs);
    // The map is ordered by byte value, not by insertion: "a" comes before its extension "ab", and
    // a byte above 0x7f sorts after the ASCII letters.
    EXPECT_EQ(write_json(fields_to_json(map)), "{\"a\":\"2\",\"ab\":\"5\",\"b\":\"3\",\"\xC3\xA9\":\"4\"}");
    EXPECT_EQ(text_map_get(map, "b"), "3");
    EXPECT_EQ(text_map_get(map, "c"), std::nullopt);
}

TEST(Base64, DecodeAndEncode) {
    auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    // Padding is optional. Two letters carry 12 bits, of which 8 make the byte and 4 are dropped;
    // a single letter has only 6, too few for a byte, so it decodes to nothing rather than
    // failing.
    EXPECT_EQ(*base64_decode("QQ"), bytes("A"));
    EXPECT_EQ(*base64_decode("QQ=="), bytes("A"));
    EXPECT_EQ(*base64_decode("Q"), bytes(""));
    EXPECT_EQ(*base64_decode("-_-_"), *base64_decode("+/+/"));
    EXPECT_EQ(*base64_decode("QU\r\nJ D"), bytes("ABC"));
    // Of the white space tried here, carriage return, line feed and space are skipped, but a tab
    // is refused.
    EXPECT_EQ(base64_decode("QQ\t").error(), "bad base64");
    EXPECT_EQ(base64_encode(bytes("")), "");
    EXPECT_EQ(base64_encode(bytes("A")), "QQ==");
    EXPECT_EQ(base64_encode(bytes("AB")), "QUI=");
    EXPECT_EQ(base64_encode(bytes("ABC")), "QUJD");
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(*base64_decode(base64_encode(all)), all);
    // Line breaks and a bad letter after whole groups of four.
    std::string wrapped = base64_encode(all);
    wrapped.insert(76, "\r\n");
    EXPECT_EQ(*base64_decode(wrapped), all);
    EXPECT_EQ(base64_decode(wrapped + "QQ*Q").error(), "bad base64");
}

// Long texts take the vector steps: every length around a step, both alphabets, and a bad or
// skipped letter at every place of a long text give what the letter-by-letter rules give.
TEST(Base64, LongRunsMatchTheLetterRules) {
    constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A slow reference encoder that shares no code with the one under test. For "A" (0x41) the
    // first six bits give 16, Q; the two left over are shifted up by four to give 16 again, and
    // padding makes it QQ==.
    auto plain_encode = [&](const Bytes& bytes) {
        std::string out;
        std::uint32_t bits = 0;
        int held = 0;
        for (std::uint8_t b : bytes) {
            // Old bits run off the top harmlessly: at most 12 are pending at once, and the mask
            // hides the rest.
            bits = (bits << 8) | b;
            held += 8;
            while (held >= 6) out += kLetters[(bits >> (held -= 6)) & 63];
        }
        if (held > 0) out += kLetters[(bits << (6 - held)) & 63];
        while (out.size() % 4 != 0) out += '=';
        return out;
    };
    Bytes bytes(700);
    std::uint32_t x = 7;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after very few steps.
    for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    for (std::size_t size = 0; size <= 400; ++size) {
        const Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        const std::string text = base64_encode(part);
        ASSERT_EQ(text, plain_encode(part)) << size;
        ASSERT_EQ(*base64_decode(text), part) << size;
        std::string url = text;
        std::replace(url.begin(), url.end(), '+', '-');
        std::replace(url.begin(), url.end(), '/', '_');
        ASSERT_EQ(*base64_decode(url), part) << size;
    }
    // Seeded bodies of every size class, up to a megabyte and an odd tail.
    std::mt19937 random(2024);
    // 2^20 leaves 1 when divided by 3 and the next size leaves 2, so both lengths of padding
    // occur.
    for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{random() % 100'000}}) {
        Bytes body(size);
        for (auto& b : body) b = static_cast<std::uint8_t>(random());
        const std::string text = base64_encode(body);
        ASSERT_EQ(text, plain_encode(body)) << size;
        ASSERT_EQ(*base64_decode(text), body) << size;
    }
    // 700 bytes give 936 letters, so the positions below stay well inside the text and away from
    // its padding.
    const std::string text = base64_encode(bytes);
    for (std::size_t at = 0; at < 400; ++at) {
        // Codes past ASCII too, even those whose low seven bits are a letter.
        for (char letter : {'*', '\x80', static_cast<char>(0x80 | 'A'), '\xff'}) {
            std::string bad = text;
            bad[at] = letter;
            auto decoded = base64_decode(bad);
            ASSERT_FALSE(decoded) << at << " " << int{letter};
            EXPECT_EQ(decoded.error(), "bad base64");
        }
        // A line break, a space or a padding letter inside a run is skipped and the letters
        // after it keep their place.
        for (const char* skipped : {"\n", " ", "="}) {
            std::string broken = text;
            broken.insert(at, skipped);
            EXPECT_EQ(*base64_decode(broken), bytes) << at << " " << skipped;
        }
    }
}

// Every byte that needs an escape, at every place of a long run, is escaped once.
TEST(JsonWriter, EscapesAnywhereInALongRun) {
    const std::string base(100, 'k');
    for (char special : {'\x01', '\x1f', '"', '\\', '\n'}) {
        for (std::size_t at = 0; at < base.size(); ++at) {
            std::string text = base;
            text[at] = special;
            const std::string written = write_json(json_string(text));
            // The writer supplies the expected escape from a string of one character, with its
            // quotes cut off. This checks placement only; how escapes are spelled is pinned by the
            // tests with literal text.
            const std::string escape = write_json(json_string(std::string(1, special)));
            EXPECT_EQ(written, "\"" + base.substr(0, at) + escape.substr(1, escape.size() - 2) + base.substr(at + 1) + "\"")
                << at;
        }
    }
    // Bytes above 0x7f are not control characters.
    const std::string high(80, '\xC3');
    // Where char is signed these bytes are negative, so a signed comparison with 0x20 would escape
    // them.
    EXPECT_EQ(write_json(json_string(high)), "\"" + high + "\"");
}

// Several escapes in one string, at offsets 23, 47, 71 and 97, check that the plain text between
// them is copied once and in order.
TEST(JsonWriter, EscapesInsideLongPlainRuns) {
    const std::string plain = "abcdefghijklmnopqrstuvw";
    EXPECT_EQ(write_json(json_string(plain + "\"" + plain + "\x1f" + plain + "\\" + "\xC3\xA9" + plain + "\n")),
              "\"" + plain + "\\\"" + plain + "\\u001f" + plain + "\\\\" + "\xC3\xA9" + plain + "\\n\"");
}

}  // namespace
}  // namespace qvproto
