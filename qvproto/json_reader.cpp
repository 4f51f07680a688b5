// Strict about structure, lenient about number syntax and control characters in strings.
// Recursion is bounded by the nesting limit, so hostile input cannot exhaust the stack.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "qvproto/json_in_place.hpp"
#include "qvproto/json_value.hpp"
#include "qvproto/utf8.hpp"

namespace qvproto {
namespace {

// Turns JSON text into a JsonValue tree in one forward pass by recursive descent, with a cursor
// into the text as the shared state. Control starts in read_value, which picks a reader by the
// first character; arrays and objects call back into it for their elements. Strings are copied in
// runs, found by a vector or scalar search for the next quote or backslash. One string, named by
// an outer and an inner key, can instead be left in the text and handed back as a view. The first
// failure is recorded with its offset and unwinds the recursion as false.
constexpr int kMaxDepth = 64;

// The message is held by pointer only, so it has to outlive the reader; the callers here pass
// string literals. It becomes owned text when run_typed formats it.
struct Failure {
    const char* what;
    std::size_t at;
    JsonReadError::Kind kind = JsonReadError::Kind::Malformed;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Deliberately wide: read_number gathers a token with this and judges its form afterwards, so 1-2
// is taken as one token and refused whole.
bool is_number_byte(char c) { return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'; }

// The first quote or backslash of `size` bytes at `p`, or null. A lifted string is a megabyte of
// base64 letters, and one pass that looks for both costs less than a pass for each (the vector
// ones below; this one where there are none).
const char* plain_run_end_scalar(const char* p, std::size_t size) {
    const char* quote = static_cast<const char*>(std::memchr(p, '"', size));
    const std::size_t run = quote != nullptr ? static_cast<std::size_t>(quote - p) : size;
    // The second search stops at the quote, so a backslash found here comes before it and is the
    // one to return.
    const char* slash = static_cast<const char*>(std::memchr(p, '\\', run));
    return slash != nullptr ? slash : quote;
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __mmask64 quotes_and_slashes(__m512i bytes) {
    return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('"')) | _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\'));
}

__attribute__((target("avx512f,avx512bw,bmi"))) const char* plain_run_end_avx512(const char* p, std::size_t size) {
    std::size_t at = 0;
    // Four vectors a step while none holds either; the step that does is looked at again below.
    for (; size - at >= 256; at += 256) {
        // The four masks are merged, which tells that a match exists in these 256 bytes but not
        // where. Breaking without advancing lets the next loop find the first one.
        const __mmask64 found = quotes_and_slashes(_mm512_loadu_si512(p + at)) |
                                quotes_and_slashes(_mm512_loadu_si512(p + at + 64)) |
                                quotes_and_slashes(_mm512_loadu_si512(p + at + 128)) |
                                quotes_and_slashes(_mm512_loadu_si512(p + at + 192));
        if (found != 0) break;
    }
    // The last step may carry `at` past `size`, which ends the loop; `size - at` is computed only
    // while `at` is below `size`, so it cannot wrap.
    for (; at < size; at += 64) {
        // The last vector reads only the bytes that are there.
        const __mmask64 present = size - at >= 64 ? ~__mmask64{0} : (__mmask64{1} << (size - at)) - 1;
        // Bytes masked off are not touched, so the load cannot fault past the end of the text.
        // With 10 bytes left the mask is 0x3FF. Bit n stands for byte n, so counting trailing
        // zeros gives the first match.
        const __mmask64 found = quotes_and_slashes(_mm512_maskz_loadu_epi8(present, p + at)) & present;
        if (found != 0) return p + at + _tzcnt_u64(found);
    }
    return nullptr;
}

__attribute__((target("avx2"), always_inline)) inline __m256i quotes_and_slashes(__m256i bytes) {
    return _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')),
                           _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\')));
}

// The same in 32-byte vectors, where the processor has no 64-byte ones.
__attribute__((target("avx2,bmi"))) const char* plain_run_end_avx2(const char* p, std::size_t size) {
    std::size_t at = 0;
    for (; size - at >= 128; at += 128) {
        const __m256i found = _mm256_or_si256(
            _mm256_or_si256(quotes_and_slashes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at))),
                            quotes_and_slashes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 32)))),
            _mm256_or_si256(quotes_and_slashes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 64))),
                            quotes_and_slashes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 96)))));
        if (!_mm256_testz_si256(found, found)) break;
    }
    for (; size - at >= 32; at += 32) {
        const auto found = static_cast<unsigned>(
            _mm256_movemask_epi8(quotes_and_slashes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at)))));
        if (found != 0) return p + at + _tzcnt_u32(found);
    }
    // Fewer than 32 bytes remain, and AVX2 has no byte-masked load to stop at the end, so the
    // scalar search finishes them. It returns null when they hold neither character, or when none
    // remain.
    return plain_run_end_scalar(p + at, size - at);
}
#endif

const char* plain_run_end(const char* p, std::size_t size) {
#if defined(__x86_64__)
    // The processor is asked once, on the first call. bmi is tested too because the vector
    // versions are compiled for it, and running them without it could hit an unknown instruction.
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("bmi");
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
    if (avx512) return plain_run_end_avx512(p, size);
    if (avx2) return plain_run_end_avx2(p, size);
#endif
    return plain_run_end_scalar(p, size);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Syntax: optional sign, digits with an optional point (not empty on both sides), optional
// exponent with optional sign and at least one digit.
bool number_syntax_ok(std::string_view t) {
    // Digits on both sides of the point are counted together, so 1. and -.5 pass while a lone
    // point does not. Leading zeros are allowed. Text left over after the exponent makes the final
    // comparison fail.
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == t.size();
}

// from_chars reports a value outside binary64's range without a value; decide from the
// decimal magnitude whether it overflowed (infinity) or underflowed (zero).
double out_of_range_value(std::string_view t, bool negative) {
    // Relies on number_syntax_ok having passed: the token is not empty, and an exponent letter is
    // followed by at least one digit.
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    long long magnitude = 0;  // position of the first non-zero digit relative to the point
    bool seen_point = false, seen_nonzero = false;
    long long int_digits = 0, leading_frac_zeros = 0;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
        if (t[i] == '.') {
            seen_point = true;
            continue;
        }
        if (!seen_nonzero && t[i] == '0') {
            if (seen_point) ++leading_frac_zeros;
            continue;
        }
        if (!seen_nonzero) seen_nonzero = true;
        if (!seen_point) ++int_digits;
    }
    // 100 gives 3 and 0.001 gives -2. Adding the exponent then tells which side of the range was
    // left: 1e400 has 1 + 400, above zero, so infinity; 0.001e-400 has -2 - 400, so zero.
    magnitude = int_digits > 0 ? int_digits : -leading_frac_zeros;
    long long exponent = 0;
    if (i < t.size()) {
        ++i;
        bool exp_negative = false;
        if (t[i] == '+' || t[i] == '-') exp_negative = t[i++] == '-';
        for (; i < t.size(); ++i) {
            // Digits stop counting once the exponent reaches a thousand million, so a very long
            // exponent cannot overflow the integer, yet the loop still runs to the end.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    const bool huge = magnitude + exponent > 0;
    const double value = huge ? std::numeric_limits<double>::infinity() : 0.0;
    // The sign survives underflow as well: -1e-400 becomes negative zero.
    return negative ? -value : value;
}

// Where a value stands with respect to the string that may be lifted out.
enum class LiftPlace { None, InnerObject, InnerString };

// Good for one text only, since the cursor, the value budget and the lifting state are not reset.
// The readers start with `pos_` on the first character of their item and leave it just past the
// last on success. On false the parse is over and `fail_` says why, except for lift_plain_string,
// which returns false to ask for the ordinary path.
class Reader {
public:
    explicit Reader(std::string_view text, LiftedString* lift = nullptr,
                    std::size_t max_values = std::numeric_limits<std::size_t>::max())
        : t_(text), lift_(lift), values_left_(max_values) {}

    std::expected<JsonValue, JsonReadError> run_typed() {
        JsonValue value;
        if (!read_value(value, 0))
            return std::unexpected(JsonReadError{fail_.kind, fmt::format("{} at {}", fail_.what, fail_.at)});
        skip_space();
        // Only space may follow the top value, so two values in a row are an error and not a
        // silently dropped tail.
        if (pos_ < t_.size())
            return std::unexpected(JsonReadError{JsonReadError::Kind::Malformed, fmt::format("trailing characters at {}", pos_)});
        return value;
    }

    // Keeps only the message of the error; callers that must tell a spent budget from malformed
    // text use run_typed.
    std::expected<JsonValue, std::string> run() {
        auto value = run_typed();
        if (!value) return std::unexpected(std::move(value.error().text));
        return std::move(*value);
    }

private:
    bool fail(const char* what, std::size_t at) {
        // Leaving the kind out sets it to Malformed. The result is false so that a reader can
        // record the failure and return in one statement.
        fail_ = {what, at};
        return false;
    }

    void skip_space() {
        while (pos_ < t_.size() && is_space(t_[pos_])) ++pos_;
    }

    bool read_value(JsonValue& out, int depth, LiftPlace place = LiftPlace::None) {
        skip_space();
        if (pos_ >= t_.size()) return fail("unexpected end", pos_);
        // Each value costs one, containers included and keys not. With a budget of 2, [1,2] spends
        // it on the array and the 1, then fails at the 2. The check comes before the value is
        // read, so the budget also bounds how many values get built.
        if (values_left_ == 0) {
            fail_ = {"too many values", pos_, JsonReadError::Kind::TooManyValues};
            return false;
        }
        --values_left_;
        const char c = t_[pos_];
        switch (c) {
            case '"': {
                // A refused lift leaves `pos_` on the opening quote, so the code below reads the
                // same string from its start and reports any error in it.
                if (place == LiftPlace::InnerString && lift_plain_string(out)) return true;
                std::string s;
                if (!read_string(s)) return false;
                out = JsonValue(std::move(s));
                return true;
            }
            case '[':
                return read_array(out, depth + 1);
            case '{':
                // Lifting goes on only if the outer member is itself an object; an array or scalar
                // there drops the place, and nothing is lifted.
                return read_object(out, depth + 1, place == LiftPlace::InnerObject);
            case 't':
                return read_literal("true", JsonValue(true), out);
            case 'f':
                return read_literal("false", JsonValue(false), out);
            case 'n':
                return read_literal("null", JsonValue(), out);
            default:
                if (c == '-' || is_digit(c)) return read_number(out);
                return fail("unexpected character", pos_);
        }
    }

    bool read_literal(std::string_view word, JsonValue value, JsonValue& out) {
        // substr shortens at the end of the text, so a cut-off word such as tru compares unequal
        // without reading past it. Letters after a full word are left for the caller to refuse.
        if (t_.substr(pos_, word.size()) != word) return fail("bad literal", pos_);
        pos_ += word.size();
        out = std::move(value);
        return true;
    }

    bool read_number(JsonValue& out) {
        const std::size_t start = pos_;
        while (pos_ < t_.size() && is_number_byte(t_[pos_])) ++pos_;
        const std::string_view token = t_.substr(start, pos_ - start);
        if (!number_syntax_ok(token)) return fail("bad number", pos_);
        // from_chars refuses a leading plus; the syntax check above allows one.
        const std::size_t skip = token[0] == '+' ? 1 : 0;
        double value = 0;
        const auto [end, ec] = std::from_chars(token.data() + skip, token.data() + token.size(), value);
        // This is not an error to the reader: the number is well formed, so it is replaced by
        // infinity or zero instead of failing the parse.
        if (ec == std::errc::result_out_of_range) {
            value = out_of_range_value(token, token[0] == '-');
        } else if (ec != std::errc() || end != token.data() + token.size()) {
            return fail("bad number", pos_);
        }
        out = JsonValue(value);
        return true;
    }

    bool read_array(JsonValue& out, int depth) {
        // The top container has depth 1, so 64 nested levels are read and the 65th fails at its
        // opening bracket. Arrays and objects share the count.
        if (depth > kMaxDepth) return fail("nested too deeply", pos_);
        ++pos_;
        JsonArray items;
        skip_space();
        if (pos_ < t_.size() && t_[pos_] == ']') {
            ++pos_;
            out = JsonValue(std::move(items));
            return true;
        }
        for (;;) {
            // The element is read straight into its slot. The reference holds because nothing is
            // added to `items` until that read returns.
            items.emplace_back();
            if (!read_value(items.back(), depth)) return false;
            skip_space();
            // After a comma a value must follow, so [1,] fails in read_value at the closing
            // bracket.
            if (pos_ < t_.size() && t_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < t_.size() && t_[pos_] == ']') {
                ++pos_;
                out = JsonValue(std::move(items));
                return true;
            }
            return fail("expected , or ]", pos_);
        }
    }

    // A string without escapes is left in the text: the value becomes "" and the caller gets the
    // view. One with escapes is read as usual.
    bool lift_plain_string(JsonValue& out) {
        const char* const base = t_.data();
        const std::size_t start = pos_ + 1;
        // Base64 letters hold no quote nor backslash: the decoded ones need no second look.
        const std::size_t decoded =
            lift_->decode_into != nullptr ? base64_decode_leading(t_.substr(start), *lift_->decode_into) : 0;
        const char* quote = plain_run_end(base + start + decoded, t_.size() - start - decoded);
        // Null means the string never closes, and a backslash means it holds an escape. Both
        // return before `out`, `pos_`, `text` or `decoded` change; bytes already put in
        // `decode_into` count for nothing then.
        if (quote == nullptr || *quote != '"') return false;
        const std::size_t end = static_cast<std::size_t>(quote - base);
        // In {"a":{"b":"QUJD"}} the opening quote is at 10, so `start` is 11 and `end` is 15. The
        // view is the 4 letters between, and `pos_` moves to 16. The view points into the caller's
        // text and lasts only as long as that does.
        lift_->text = t_.substr(start, end - start);
        lift_->decoded = decoded;
        out = JsonValue(std::string());
        pos_ = end + 1;
        return true;
    }

    bool read_object(JsonValue& out, int depth, bool inner = false) {
        if (depth > kMaxDepth) return fail("nested too deeply", pos_);
        ++pos_;
        JsonObject members;
        bool inner_seen = false;
        skip_space();
        if (pos_ < t_.size() && t_[pos_] == '}') {
            ++pos_;
            out = JsonValue(std::move(members));
            return true;
        }
        for (;;) {
            skip_space();
            if (pos_ >= t_.size() || t_[pos_] != '"') return fail("expected key", pos_);
            std::string key;
            if (!read_string(key)) return false;
            skip_space();
            if (pos_ >= t_.size() || t_[pos_] != ':') return fail("expected :", pos_);
            ++pos_;
            // Only the first outer member of the top object and the first inner member in it are the
            // ones lookups find, so only they are lifted.
            LiftPlace place = LiftPlace::None;
            // Depth 1 is the top object itself; an object inside a top array has depth 2 and is
            // not considered.
            if (lift_ != nullptr && depth == 1 && !outer_seen_ && key == lift_->outer_key) {
                // Set before the value is read and whatever its type, so a later member with the
                // same key is not lifted even if this one gave nothing.
                outer_seen_ = true;
                place = LiftPlace::InnerObject;
            } else if (inner && !inner_seen && key == lift_->inner_key) {
                inner_seen = true;
                place = LiftPlace::InnerString;
            }
            // The key is moved away here, so the comparisons have to come first. Duplicate keys
            // are kept as separate members in text order.
            members.emplace_back(std::move(key), JsonValue());
            if (!read_value(members.back().second, depth, place)) return false;
            skip_space();
            if (pos_ < t_.size() && t_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < t_.size() && t_[pos_] == '}') {
                ++pos_;
                out = JsonValue(std::move(members));
                return true;
            }
            return fail("expected , or }", pos_);
        }
    }

    // Four bytes as a hexadecimal number; a plus sign may stand first.
    bool read_hex4(std::size_t at, std::uint32_t& value) const {
        // The first test keeps the subtraction from wrapping when `at` lies beyond the end.
        if (at > t_.size() || t_.size() - at < 4) return false;
        std::size_t i = at;
        // The plus takes one of the four places, so +041 is 0x41 and the callers can step over
        // four bytes in either case.
        if (t_[i] == '+') ++i;
        if (i == at + 4) return false;
        value = 0;
        for (; i < at + 4; ++i) {
            const int h = hex_value(t_[i]);
            if (h < 0) return false;
            value = value * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
    }

    bool read_string(std::string& out) {
        ++pos_;  // opening quote
        const char* const base = t_.data();
        const std::size_t size = t_.size();
        for (;;) {
            // Copy the plain run up to the next quote or backslash in one go.
            const char* next = plain_run_end(base + pos_, size - pos_);
            const std::size_t stop = next != nullptr ? static_cast<std::size_t>(next - base) : size;
            // Bytes go in as they stand, control characters included; only escapes are translated.
            out.append(base + pos_, stop - pos_);
            pos_ = stop;
            if (pos_ >= size) return fail("unterminated string", size);
            if (base[pos_] == '"') {
                ++pos_;
                return true;
            }
            if (!read_escape(out)) return false;
        }
    }

    bool read_escape(std::string& out) {
        const std::size_t backslash = pos_;
        if (backslash + 1 >= t_.size()) return fail("bad escape", backslash);
        const char letter = t_[backslash + 1];
        // Moved past the letter before the switch, so the one-letter escapes need no further step,
        // and an unknown letter is reported at the offset after it.
        pos_ = backslash + 2;
        switch (letter) {
            case '"': out.push_back('"'); return true;
            case '/': out.push_back('/'); return true;
            case '\\': out.push_back('\\'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': break;
            default: return fail("bad escape", pos_);
        }
        std::uint32_t unit = 0;
        if (!read_hex4(pos_, unit)) return fail("bad \\u escape", pos_);
        pos_ += 4;
        // A high surrogate needs a low one to make a character. D83D then DE00 gives 0x10000 +
        // 0x3D * 0x400 + 0x200, which is 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (pos_ + 1 < t_.size() && t_[pos_] == '\\' && t_[pos_ + 1] == 'u') {
                std::uint32_t low = 0;
                if (!read_hex4(pos_ + 2, low)) return fail("bad \\u escape", pos_ + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Six bytes are the whole second escape: backslash, u and four places.
                    pos_ += 6;
                    append_utf8(out, 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00));
                    return true;
                }
                // Not a low surrogate: that escape is read again on its own.
            }
            // A high surrogate on its own becomes the replacement character. `pos_` stays just
            // after its escape, so read_string takes up whatever follows.
            append_utf8(out, 0xFFFD);
            return true;
        }
        // A low surrogate met first has no partner, so it is replaced too, and append_utf8 is not
        // handed a surrogate.
        if (unit >= 0xDC00 && unit <= 0xDFFF) unit = 0xFFFD;
        append_utf8(out, unit);
        return true;
    }

    std::string_view t_;
    LiftedString* lift_ = nullptr;
    bool outer_seen_ = false;
    // What is left of the caller's limit, spent by read_value; the default is the largest size,
    // which in effect means no limit.
    std::size_t values_left_;
    std::size_t pos_ = 0;
    Failure fail_{"", 0};
};

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view text) { return Reader(text).run(); }

std::expected<JsonValue, JsonReadError> parse_json(std::string_view text, std::size_t max_values) {
    return Reader(text, nullptr, max_values).run_typed();
}

std::expected<JsonValue, std::string> parse_json_lifting(std::string_view text, LiftedString& lift) {
    // Cleared first so that an object used for an earlier text does not show its old result when
    // this one holds no such string.
    lift.text.reset();
    lift.decoded = 0;
    auto value = Reader(text, &lift).run();
    // The lift may succeed and the text still fail further on, for example at a missing brace. The
    // view is withdrawn, so `text` is set only alongside a parsed value.
    if (!value) lift.text.reset();
    return value;
}

}  // namespace qvproto
