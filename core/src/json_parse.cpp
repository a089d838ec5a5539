// The strict JSON parser: text to a compact tree of values that remember where they are.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "sivex/core/json.hpp"
#include "sivex/core/utf8.hpp"

namespace sivex::json {

using detail::Node;

// Reads the text in one pass into a flat node list. Each Node packs its start position and Kind,
// its end position and a 64-bit payload. Children of a container wait in pending_ until it closes,
// then go into the tree side by side, so inner containers land before their parents and the root
// comes last.
class Parser {
public:
    explicit Parser(std::string_view text) : tree_(std::make_unique<detail::Tree>()), t_(text) {
        // The tree keeps only a view of the text, not a copy; strings without escapes and error
        // positions refer back to it.
        tree_->text = text;
    }

    Result<Document> document() {
        // Positions are kept in 32-bit fields, with the start's top three bits taken by the kind,
        // so oversized input is refused before any parsing.
        if (t_.size() > kMaxTextSize) return fail(error_at(Pos{}, "input too large"));
        Node root;
        if (auto r = value(root); !r) return fail(r.error());
        skip_ws();
        // Anything but white space after the top-level value fails, e.g. "1 2".
        if (i_ < t_.size()) return peek_err("trailing characters");
        // The root is appended after all its descendants, as the tree's last node.
        tree_->nodes.push_back(root);
        return Document(std::move(tree_));
    }

private:
    std::unique_ptr<detail::Tree> tree_;
    std::string_view t_;
    // Bytes read so far: also the position of the last byte read.
    std::uint32_t i_ = 0;
    // Counts down on each '[' or '{' and back up on its close; reaching zero fails, so at most
    // kMaxDepth − 1 containers are open at once.
    int remaining_depth_ = kMaxDepth;
    // Children of the arrays and objects still open, innermost last; each moves into
    // the tree, side by side, when its container closes.
    std::vector<Node> pending_;

    bool eof() const { return i_ >= t_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(t_[i_]); }
    void bump() { ++i_; }
    // The position of the byte about to be read, as if it had been read.
    std::uint32_t peek_pos() const { return eof() ? i_ : i_ + 1; }
    void skip_ws() {
        while (!eof()) {
            char c = t_[i_];
            // Only JSON's four white-space bytes are skipped, not Unicode white space.
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            bump();
        }
    }
    // err points at the last byte read and peek_err at the next one; Tree::pos turns either into a
    // line and column.
    std::unexpected<Error> err(std::string_view msg) const { return fail(error_at(tree_->pos(i_), msg)); }
    std::unexpected<Error> peek_err(std::string_view msg) const {
        return fail(error_at(tree_->pos(peek_pos()), msg));
    }

    // The start is recorded 1-based, as peek_pos gives it, and the end is i_ after the value, so
    // "true" at the very start spans 1 to 4. Payload: 1 or 0 for booleans, a location for strings
    // and containers, bits for numbers.
    Result<void> value(Node& n) {
        skip_ws();
        if (eof()) return err("EOF while parsing a value");
        const std::uint32_t start = peek_pos();
        Kind kind = Kind::Null;
        std::uint64_t payload = 0;
        Result<void> r;
        switch (peek()) {
            case 'n': r = ident("null"); break;
            case 't':
                r = ident("true");
                kind = Kind::Bool;
                payload = 1;
                break;
            case 'f':
                r = ident("false");
                kind = Kind::Bool;
                break;
            case '"':
                bump();
                kind = Kind::String;
                r = string(payload);
                break;
            case '[':
                kind = Kind::Array;
                r = array(payload);
                break;
            case '{':
                kind = Kind::Object;
                r = object(payload);
                break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    r = number(kind, payload);
                    break;
                }
                return peek_err("expected value");
        }
        if (!r) return r;
        // The kind takes bits 29 to 31 of the first word.
        n = Node{start | static_cast<std::uint32_t>(kind) << 29, i_, payload};
        return {};
    }

    // The first letter was already matched by the switch; only the rest is compared, so "nul"
    // fails with EOF and "nulx" with expected ident.
    Result<void> ident(std::string_view word) {
        bump();
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (eof()) return err("EOF while parsing a value");
            if (t_[i_] != word[k]) return peek_err("expected ident");
            bump();
        }
        return {};
    }

    Result<void> enter() {
        // The depth is checked before stepping past the bracket, so the error points at the
        // bracket itself.
        if (--remaining_depth_ == 0) return peek_err("recursion limit exceeded");
        bump();
        return {};
    }
    // Past the closing bracket, one level up again, the children from `base` on
    // moved into the tree; returns where they went.
    std::uint64_t leave(std::size_t base) {
        // The payload's low 32 bits are the index of the first child and the high 32 bits the
        // count: [1,2] as the only container gives 0 | 2 << 32.
        bump();
        ++remaining_depth_;
        std::vector<Node>& nodes = tree_->nodes;
        const auto first = static_cast<std::uint32_t>(nodes.size());
        const auto count = static_cast<std::uint32_t>(pending_.size() - base);
        nodes.insert(nodes.end(), pending_.begin() + static_cast<std::ptrdiff_t>(base), pending_.end());
        // Trimming to base keeps the parent's earlier children in pending_.
        pending_.resize(base);
        return first | std::uint64_t{count} << 32;
    }

    Result<void> push_value() {
        Node n;
        if (auto r = value(n); !r) return r;
        pending_.push_back(n);
        return {};
    }

    Result<void> array(std::uint64_t& children) {
        if (auto r = enter(); !r) return r;
        const std::size_t base = pending_.size();
        skip_ws();
        // An empty array is finished before the loop, which always expects a value first.
        if (!eof() && peek() == ']') {
            children = leave(base);
            return {};
        }
        while (true) {
            if (auto r = push_value(); !r) return r;
            skip_ws();
            if (eof()) return err("EOF while parsing a list");
            if (peek() == ',') {
                bump();
                skip_ws();
                if (!eof() && peek() == ']') return peek_err("trailing comma");
                continue;
            }
            if (peek() == ']') {
                children = leave(base);
                return {};
            }
            return peek_err("expected `,` or `]`");
        }
    }

    // Members are stored as a key node (a String) followed by the value node, so
    // a key's text and position cost no more than any other string's.
    Result<void> object(std::uint64_t& children) {
        // Each member adds two nodes, so {"a":1} has a child count of 2. Duplicate keys are not
        // checked here; all are kept in order.
        if (auto r = enter(); !r) return r;
        const std::size_t base = pending_.size();
        skip_ws();
        if (!eof() && peek() == '}') {
            children = leave(base);
            return {};
        }
        while (true) {
            skip_ws();
            if (eof()) return err("EOF while parsing an object");
            if (peek() != '"') return peek_err("key must be a string");
            const std::uint32_t key_start = peek_pos();
            bump();
            std::uint64_t key = 0;
            if (auto r = string(key); !r) return r;
            // The key node ends at i_, just past its closing quote, like any other string's.
            pending_.push_back(Node{key_start | static_cast<std::uint32_t>(Kind::String) << 29, i_, key});
            skip_ws();
            if (eof()) return err("EOF while parsing an object");
            if (peek() != ':') return peek_err("expected `:`");
            bump();
            if (auto r = push_value(); !r) return r;
            skip_ws();
            if (eof()) return err("EOF while parsing an object");
            if (peek() == ',') {
                bump();
                skip_ws();
                if (!eof() && peek() == '}') return peek_err("trailing comma");
                continue;
            }
            if (peek() == '}') {
                children = leave(base);
                return {};
            }
            return peek_err("expected `,` or `}`");
        }
    }

    // Callers pass only scalar values up to U+10FFFF, never a lone surrogate, e.g. U+00E9 becomes
    // C3 A9.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Exactly four hex digits of either case. Each byte is consumed before it is checked, so err
    // points at the bad digit.
    Result<std::uint32_t> hex4() {
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return err("EOF while parsing a string");
            unsigned char c = peek();
            bump();
            n <<= 4;
            if (c >= '0' && c <= '9') n |= c - '0';
            else if (c >= 'a' && c <= 'f') n |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') n |= c - 'A' + 10;
            else return err("invalid escape");
        }
        return n;
    }

    Result<void> escape(std::string& out) {
        if (eof()) return err("EOF while parsing a string");
        char c = t_[i_];
        bump();
        switch (c) {
            case '"': out += '"'; return {};
            case '\\': out += '\\'; return {};
            case '/': out += '/'; return {};
            case 'b': out += '\b'; return {};
            case 'f': out += '\f'; return {};
            case 'n': out += '\n'; return {};
            case 'r': out += '\r'; return {};
            case 't': out += '\t'; return {};
            case 'u': break;
            default: return err("invalid escape");
        }
        auto n = hex4();
        if (!n) return fail(n.error());
        std::uint32_t cp = *n;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof()) return err("EOF while parsing a string");
            if (peek() != '\\') return peek_err("unexpected end of hex escape");
            bump();
            if (eof()) return err("EOF while parsing a string");
            if (peek() != 'u') return peek_err("unexpected end of hex escape");
            bump();
            auto lo = hex4();
            if (!lo) return fail(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return err("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        append_utf8(out, cp);
        return {};
    }

    // After the opening quote. A string without escapes stays in the text; one
    // with escapes is decoded into the tree's `unescaped`, from its first escape on.
    Result<void> string(std::uint64_t& where) {
        const std::uint32_t content = i_;
        std::string& out = tree_->unescaped;
        std::size_t decoded_from = std::string::npos;
        while (true) {
            if (eof()) return err("EOF while parsing a string");
            unsigned char c = peek();
            if (c == '"') {
                if (decoded_from != std::string::npos)
                    where = (decoded_from + 1) | std::uint64_t{out.size() - decoded_from} << 32;
                bump();
                return {};
            }
            if (c == '\\') {
                if (decoded_from == std::string::npos) {
                    decoded_from = out.size();
                    // The unescaped bytes before the first escape are copied as well, so the
                    // decoded copy holds the whole string.
                    out.append(t_.substr(content, i_ - content));
                }
                bump();
                if (auto r = escape(out); !r) return r;
                continue;
            }
            // Raw control bytes must be escaped in JSON; the byte is consumed so the error points
            // at it.
            if (c < 0x20) {
                bump();
                return err("control character (\\u0000-\\u001F) found while parsing a string");
            }
            // Multi-byte sequences must be well-formed UTF-8, so every string the parser accepts
            // is valid UTF-8.
            std::size_t n = c < 0x80 ? 1 : utf8_sequence_length(t_, i_);
            if (n == 0) {
                bump();
                return err("invalid unicode code point");
            }
            if (decoded_from != std::string::npos) out.append(t_.substr(i_, n));
            i_ += static_cast<std::uint32_t>(n);
        }
    }

    bool digit() const { return !eof() && peek() >= '0' && peek() <= '9'; }

    // Follows JSON's number grammar. Integers without fraction or exponent become UInt, or Int
    // when negative with magnitude at most 2^63. "-0", an overflow beyond 64 bits, or any fraction
    // or exponent becomes Float: "18446744073709551616" is parsed again by strtod.
    Result<void> number(Kind& kind, std::uint64_t& bits) {
        std::size_t start = i_;
        bool negative = peek() == '-';
        if (negative) bump();
        if (eof()) return err("EOF while parsing a value");
        if (!digit()) return peek_err("invalid number");
        bool is_float = false, overflow = false;
        std::uint64_t mag = 0;
        if (peek() == '0') {
            bump();
            // A leading zero may not be followed by digits: "01" fails.
            if (digit()) return peek_err("invalid number");
        } else {
            while (digit()) {
                unsigned d = peek() - '0';
                // On overflow the digits are still consumed, so the whole token reaches strtod.
                if (mag > (UINT64_MAX - d) / 10) overflow = true;
                else mag = mag * 10 + d;
                bump();
            }
        }
        if (!eof() && peek() == '.') {
            is_float = true;
            bump();
            if (eof()) return err("EOF while parsing a value");
            if (!digit()) return peek_err("invalid number");
            while (digit()) bump();
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            bump();
            if (!eof() && (peek() == '+' || peek() == '-')) bump();
            if (eof()) return err("EOF while parsing a value");
            if (!digit()) return peek_err("invalid number");
            while (digit()) bump();
        }
        if (!is_float && !overflow) {
            if (!negative) {
                kind = Kind::UInt;
                bits = mag;
                return {};
            }
            if (mag != 0 && mag <= std::uint64_t{1} << 63) {
                kind = Kind::Int;
                // For mag = 2^63 this gives 0x8000000000000000, INT64_MIN.
                bits = 0 - mag;  // the two's complement bits of -mag
                return {};
            }
        }
        // strtod needs a NUL-terminated copy, since the view need not end at the token. Underflow
        // to zero is accepted; only infinity, e.g. 1e400, is refused.
        std::string token(t_.substr(start, i_ - start));
        double d = std::strtod(token.c_str(), nullptr);
        if (std::isinf(d)) return err("number out of range");
        kind = Kind::Float;
        bits = std::bit_cast<std::uint64_t>(d);
        return {};
    }
};

Result<Document> parse(std::string_view text) { return Parser(text).document(); }

Pos detail::Tree::pos(std::uint32_t read) const {
    const std::string_view seen = text.substr(0, read);
    const auto newlines = static_cast<std::uint32_t>(std::count(seen.begin(), seen.end(), '\n'));
    const std::size_t last = seen.rfind('\n');
    return {1 + newlines, static_cast<std::uint32_t>(last == std::string_view::npos ? read : read - last - 1)};
}

}  // namespace sivex::json
