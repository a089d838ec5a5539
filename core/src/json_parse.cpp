// The strict JSON parser: text to a tree of values that remember their positions.
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "sivex/core/json.hpp"
#include "sivex/core/utf8.hpp"

namespace sivex::json {

class Parser {
public:
    explicit Parser(std::string_view text) : t_(text) {}

    Result<Value> document() {
        Value v;
        if (auto r = value(v); !r) return fail(r.error());
        skip_ws();
        if (i_ < t_.size()) return fail(error_at(peek_pos(), "trailing characters"));
        return v;
    }

private:
    std::string_view t_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1, col_ = 0;
    int remaining_depth_ = kMaxDepth;

    bool eof() const { return i_ >= t_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(t_[i_]); }
    void bump() {
        if (t_[i_] == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        ++i_;
    }
    Pos here() const { return {line_, col_}; }
    // The position of the byte about to be read, as if it had been read.
    Pos peek_pos() const {
        if (!eof() && t_[i_] == '\n') return {line_ + 1, 0};
        return {line_, eof() ? col_ : col_ + 1};
    }
    void skip_ws() {
        while (!eof()) {
            char c = t_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            bump();
        }
    }
    std::unexpected<Error> err(std::string_view msg) const { return fail(error_at(here(), msg)); }
    std::unexpected<Error> peek_err(std::string_view msg) const { return fail(error_at(peek_pos(), msg)); }

    Result<void> value(Value& v) {
        skip_ws();
        if (eof()) return err("EOF while parsing a value");
        v.pos_ = peek_pos();
        Result<void> r;
        switch (peek()) {
            case 'n':
                r = ident("null");
                v.kind_ = Kind::Null;
                break;
            case 't':
                r = ident("true");
                v.kind_ = Kind::Bool;
                v.b_ = true;
                break;
            case 'f':
                r = ident("false");
                v.kind_ = Kind::Bool;
                v.b_ = false;
                break;
            case '"':
                bump();
                v.kind_ = Kind::String;
                r = string(v.s_);
                break;
            case '[': r = array(v); break;
            case '{': r = object(v); break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    r = number(v);
                    break;
                }
                return peek_err("expected value");
        }
        if (!r) return r;
        v.end_ = here();
        return {};
    }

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
        if (--remaining_depth_ == 0) return peek_err("recursion limit exceeded");
        bump();
        return {};
    }
    // Past the closing bracket, one level up again.
    Result<void> leave() {
        bump();
        ++remaining_depth_;
        return {};
    }

    Result<void> array(Value& v) {
        v.kind_ = Kind::Array;
        if (auto r = enter(); !r) return r;
        skip_ws();
        if (!eof() && peek() == ']') return leave();
        while (true) {
            v.items_.emplace_back();
            if (auto r = value(v.items_.back()); !r) return r;
            skip_ws();
            if (eof()) return err("EOF while parsing a list");
            if (peek() == ',') {
                bump();
                skip_ws();
                if (!eof() && peek() == ']') return peek_err("trailing comma");
                continue;
            }
            if (peek() == ']') return leave();
            return peek_err("expected `,` or `]`");
        }
    }

    Result<void> object(Value& v) {
        v.kind_ = Kind::Object;
        if (auto r = enter(); !r) return r;
        skip_ws();
        if (!eof() && peek() == '}') return leave();
        while (true) {
            skip_ws();
            if (eof()) return err("EOF while parsing an object");
            if (peek() != '"') return peek_err("key must be a string");
            bump();
            v.members_.emplace_back();
            Member& m = v.members_.back();
            if (auto r = string(m.key); !r) return r;
            m.key_end = here();
            skip_ws();
            if (eof()) return err("EOF while parsing an object");
            if (peek() != ':') return peek_err("expected `:`");
            bump();
            if (auto r = value(m.value); !r) return r;
            skip_ws();
            if (eof()) return err("EOF while parsing an object");
            if (peek() == ',') {
                bump();
                skip_ws();
                if (!eof() && peek() == '}') return peek_err("trailing comma");
                continue;
            }
            if (peek() == '}') return leave();
            return peek_err("expected `,` or `}`");
        }
    }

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

    // Length of a valid UTF-8 sequence starting at i_, or 0.
    std::size_t utf8_len() const { return utf8_sequence_length(t_, i_); }

    // After the opening quote.
    Result<void> string(std::string& out) {
        while (true) {
            if (eof()) return err("EOF while parsing a string");
            unsigned char c = peek();
            if (c == '"') {
                bump();
                return {};
            }
            if (c == '\\') {
                bump();
                if (auto r = escape(out); !r) return r;
                continue;
            }
            if (c < 0x20) {
                bump();
                return err("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                bump();
                continue;
            }
            std::size_t n = utf8_len();
            if (n == 0) {
                bump();
                return err("invalid unicode code point");
            }
            out.append(t_.substr(i_, n));
            for (std::size_t k = 0; k < n; ++k) bump();
        }
    }

    bool digit() const { return !eof() && peek() >= '0' && peek() <= '9'; }

    Result<void> number(Value& v) {
        std::size_t start = i_;
        bool negative = peek() == '-';
        if (negative) bump();
        if (eof()) return err("EOF while parsing a value");
        if (!digit()) return peek_err("invalid number");
        bool is_float = false, overflow = false;
        std::uint64_t mag = 0;
        if (peek() == '0') {
            bump();
            if (digit()) return peek_err("invalid number");
        } else {
            while (digit()) {
                unsigned d = peek() - '0';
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
                v.kind_ = Kind::UInt;
                v.u_ = mag;
                return {};
            }
            if (mag != 0 && mag <= std::uint64_t{1} << 63) {
                v.kind_ = Kind::Int;
                v.i_ = mag == std::uint64_t{1} << 63 ? INT64_MIN : -static_cast<std::int64_t>(mag);
                return {};
            }
        }
        std::string token(t_.substr(start, i_ - start));
        double d = std::strtod(token.c_str(), nullptr);
        if (std::isinf(d)) return err("number out of range");
        v.kind_ = Kind::Float;
        v.f_ = d;
        return {};
    }
};

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

}  // namespace sivex::json
