/*
 * Checks a whole JSON text in one pass and keeps just the top-level members, each as its decoded
 * key, its kind and a view of its raw text. readEnvelope() runs a Scanner, whose readers share one
 * position and call each other for nested values; callers then look members up with find() and
 * turn strings into text with decodeString(). Since the values are views, the text given to
 * readEnvelope() must outlive the Envelope.
 */
#include "server/envelope.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>

#include "common/json.h"

namespace talvoro::server {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One pass over the text; each reader leaves the position after what it read, or reports
// false at the first thing that is not JSON.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    Envelope read() {
        Envelope envelope;
        skipWhitespace();
        // A top-level object is read directly so that its members are kept. Anything else is still
        // read to its end, which tells valid JSON of the wrong kind from text that is no JSON.
        const bool isObject = peek() == '{';
        const bool valid = isObject ? object(1, &envelope.members) : value(0, nullptr);
        skipWhitespace();
        // Asked first, because nesting too deep also makes the readers return false and would
        // otherwise pass for invalid JSON. After a failure `members` may hold what was read up to
        // there, so look at `problem` first.
        if (m_tooDeep) {
            envelope.problem = Envelope::Problem::TooDeep;
        } else if (!valid || m_at != m_text.size()) {
            envelope.problem = Envelope::Problem::Invalid;
        } else if (!isObject) {
            envelope.problem = Envelope::Problem::NotAnObject;
        }
        return envelope;
    }

private:
    using Members = std::vector<std::pair<std::string, RawValue>>;

    // '\0' at the end starts no value, so the readers fail there by themselves. A zero byte inside
    // the text looks the same, which is why loops over content ask atEnd().
    [[nodiscard]] char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
    [[nodiscard]] bool atEnd() const { return m_at >= m_text.size(); }

    bool take(char c) {
        if (atEnd() || m_text[m_at] != c) {
            return false;
        }
        ++m_at;
        return true;
    }

    void skipWhitespace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++m_at;
        }
    }

    // A value at nesting `depth`; its kind goes to `kind` when asked for.
    bool value(int depth, JsonKind* kind) {
        JsonKind read = JsonKind::Null;
        bool valid = false;
        switch (peek()) {
            case '{':
                read = JsonKind::Object;
                valid = object(depth + 1, nullptr);
                break;
            case '[':
                read = JsonKind::Array;
                valid = array(depth + 1);
                break;
            case '"':
                read = JsonKind::String;
                valid = string();
                break;
            case 't':
                read = JsonKind::Boolean;
                valid = literal("true");
                break;
            case 'f':
                read = JsonKind::Boolean;
                valid = literal("false");
                break;
            case 'n':
                read = JsonKind::Null;
                valid = literal("null");
                break;
            default:
                // Whatever starts no other value is tried as a number; for a stray letter number()
                // finds no digit and fails.
                read = JsonKind::Number;
                valid = number();
                break;
        }
        if (kind != nullptr) {
            *kind = read;
        }
        return valid;
    }

    // An object whose members are kept in `members` when asked for.
    bool object(int depth, Members* members) {
        // The limit bounds the recursion, and with it the stack a message can use. In {"a":[1]}
        // the object is at depth 1 and the array at depth 2.
        if (depth > kMaxNesting) {
            m_tooDeep = true;
            return false;
        }
        ++m_at;  // '{'
        skipWhitespace();
        // The empty object is settled here because the loop insists on a key each time round; that
        // also rejects the trailing comma in {"a":1,}.
        if (take('}')) {
            return true;
        }
        do {
            skipWhitespace();
            const std::size_t keyStart = m_at;
            if (peek() != '"' || !string()) {
                return false;
            }
            // The key keeps its quotes, as decodeString() expects.
            const std::string_view key = m_text.substr(keyStart, m_at - keyStart);
            skipWhitespace();
            if (!take(':')) {
                return false;
            }
            skipWhitespace();
            RawValue member{JsonKind::Null, {}};
            const std::size_t valueStart = m_at;
            if (!value(depth, &member.kind)) {
                return false;
            }
            if (members != nullptr) {
                member.text = m_text.substr(valueStart, m_at - valueStart);
                // Duplicate keys are all kept, in the order of the text; find() decides between
                // them.
                members->emplace_back(decodeString({JsonKind::String, key}), member);
            }
            skipWhitespace();
        } while (take(','));
        return take('}');
    }

    bool array(int depth) {
        if (depth > kMaxNesting) {
            m_tooDeep = true;
            return false;
        }
        ++m_at;  // '['
        skipWhitespace();
        if (take(']')) {
            return true;
        }
        do {
            skipWhitespace();
            if (!value(depth, nullptr)) {
                return false;
            }
            skipWhitespace();
        } while (take(','));
        return take(']');
    }

    bool literal(std::string_view word) {
        // Near the end substr() gives fewer characters, so "tru" simply does not match. In "truex"
        // the word matches, and the x then fails in the caller, which wants a comma, a closing
        // bracket or the end.
        if (m_text.substr(m_at, word.size()) != word) {
            return false;
        }
        m_at += word.size();
        return true;
    }

    // Digits with an optional sign, fraction and exponent, whose value fits a double (one
    // too small to tell from zero reads as zero).
    bool number() {
        const std::size_t start = m_at;
        take('-');
        // After a leading 0 no more digits are taken: 01 reads as 0, and the 1 left over fails in
        // the caller.
        if (!take('0') && !skipDigits()) {
            return false;
        }
        if (take('.') && !skipDigits()) {
            return false;
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            if (!skipDigits()) {
                return false;
            }
        }
        // Under a process locale with a decimal comma, strtod() would stop at the dot of 1.5, so a
        // "C" locale is made once and kept.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
        // Copied because strtod_l() needs a terminating zero, which a view into the message does
        // not have.
        const std::string token(m_text.substr(start, m_at - start));
        // 1e999 overflows to infinity and is rejected, while 1e-999 becomes 0 and passes.
        return std::isfinite(strtod_l(token.c_str(), nullptr, cLocale));
    }

    bool skipDigits() {
        const std::size_t start = m_at;
        while (isDigit(peek())) {
            ++m_at;
        }
        return m_at > start;
    }

    // A string: no control characters, known escapes, paired surrogates, and UTF-8 with
    // neither overlong forms nor encoded surrogates.
    bool string() {
        ++m_at;  // '"'
        while (!atEnd()) {
            const auto c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (!escape()) {
                    return false;
                }
            } else if (c < 0x80) {
                ++m_at;
            } else if (!utf8Sequence()) {
                return false;
            }
        }
        return false;
    }

    bool escape() {
        ++m_at;  // '\'
        const char c = peek();
        // If the text ends in a backslash, c is '\0' and this steps one past the end. The escape
        // fails just below, and atEnd() compares with >=, so nothing is read there.
        ++m_at;
        if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
            c == 't') {
            return true;
        }
        if (c != 'u') {
            return false;
        }
        const int unit = hexUnit();
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;  // a low surrogate alone
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (!take('\\') || !take('u')) {
                return false;
            }
            const int low = hexUnit();
            return low >= 0xDC00 && low <= 0xDFFF;
        }
        return unit >= 0;
    }

    // Four hex digits after "\u", or -1.
    int hexUnit() {
        if (m_at + 4 > m_text.size()) {
            return -1;
        }
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(m_text[m_at++]);
            if (digit < 0) {
                return -1;
            }
            unit = unit * 16 + digit;
        }
        return unit;
    }

    bool utf8Sequence() {
        const auto lead = static_cast<unsigned char>(m_text[m_at++]);
        int continuations = 0;
        // `low` and `high` bound the first continuation byte, whose range depends on the lead. E0
        // 80 80 is overlong and fails as 80 is below A0; ED A0 80 would encode the surrogate D800
        // and fails above 9F; F4 90 would pass 10FFFF and fails above 8F. Leads C0, C1 and F5
        // upwards have no valid form.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuations = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuations = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuations = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        for (int i = 0; i < continuations; ++i) {
            const auto c = static_cast<unsigned char>(peek());
            if (atEnd() || c < low || c > high) {
                return false;
            }
            ++m_at;
            // The later continuation bytes have the full range again.
            low = 0x80;
            high = 0xBF;
        }
        return true;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    bool m_tooDeep = false;
};

}  // namespace

const RawValue* Envelope::find(std::string_view key) const {
    // Searched from the end, so the last of several equal keys counts, as it does in
    // Json::parse(): {"type":"ping","type":"offer"} is an offer.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->first == key) {
            return &it->second;
        }
    }
    return nullptr;
}

Envelope readEnvelope(std::string_view text) {
    return Scanner(text).read();
}

std::string decodeString(const RawValue& value) {
    // Cuts off the two quotes, so the value must be of kind String; raw text shorter than two
    // characters would make the length wrap round.
    const std::string_view inner = value.text.substr(1, value.text.size() - 2);
    if (inner.find('\\') == std::string_view::npos) {
        return std::string(inner);
    }
    return Json::parse(value.text).get<std::string>();
}

}  // namespace talvoro::server
