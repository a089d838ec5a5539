// Typed readers over the parsed tree: records, integers, keys, prefixes, and the
// texts their errors carry.
#include <bit>

#include <fmt/format.h>

#include "sivex/core/json.hpp"
#include "sivex/core/utf8.hpp"
#include "sivex/core/log.hpp"

namespace sivex::json {

namespace {


// Shortest round-trip text of a double, always with a fraction or exponent.
std::string float_text(double d) {
    // fmt's "{}" gives the shortest text that reads back to the same double, but a whole number
    // such as 3.0 comes out as "3".
    std::string s = fmt::format("{}", d);
    // A ".0" is added only when the text has no point, no exponent and no 'n', so "inf" and "nan"
    // stay as they are and 3 becomes "3.0".
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    // The exponent sign is dropped, so "1e+20" becomes "1e20"; negative exponents keep their '-'.
    if (auto p = s.find("e+"); p != std::string::npos) s.erase(p + 1, 1);
    return s;
}

}  // namespace


// start_kind packs the start offset into its low 29 bits; the mask removes the bits above them
// before the offset is turned into a line and column.
Pos Value::pos() const { return tree_->pos(node().start_kind & ((1u << 29) - 1)); }
Pos Value::end() const { return tree_->pos(node().end); }

// The payload's bits are reinterpreted as is, not converted, so the caller must check kind()
// first; calling number() on an integer node gives a meaningless double.
std::int64_t Value::sint() const { return std::bit_cast<std::int64_t>(node().payload); }
double Value::number() const { return std::bit_cast<double>(node().payload); }

// The low half of the payload is a 1-based offset into tree_->unescaped, with 0 meaning the
// string's bytes are taken straight from the source text instead.
std::string_view Value::str() const {
    const detail::Node& n = node();
    const auto from = static_cast<std::uint32_t>(n.payload);
    if (from == 0) {
        const std::uint32_t start = n.start_kind & ((1u << 29) - 1);
        // The view runs from the masked start up to one byte before end, so with start 10 and end
        // 15 it covers bytes 10 through 13.
        return tree_->text.substr(start, n.end - 1 - start);
    }
    // from is 1-based so that 0 can mark the raw case, hence the -1; the length sits in the
    // payload's high 32 bits.
    return std::string_view(tree_->unescaped).substr(from - 1, n.payload >> 32);
}

// The payload's low half is the index of the first child node and its high half is the count of
// children.
Items Value::items() const {
    const std::uint64_t p = node().payload;
    return Items(tree_, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(p >> 32));
}

Members Value::members() const {
    const std::uint64_t p = node().payload;
    // The high half counts key and value nodes separately, so it is halved to give pairs: 6 nodes
    // make 3 members.
    return Members(tree_, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(p >> 32) / 2);
}

// A linear scan where the first matching key wins if a key repeats; a non-object gives nullopt
// rather than an error.
std::optional<Value> Value::find(std::string_view key) const {
    if (kind() != Kind::Object) return std::nullopt;
    for (const Member& m : members())
        if (m.key == key) return m.value;
    return std::nullopt;
}

// Builds the "found" half of type errors; string contents are quoted through log::quoted, and
// "value" is reached only for a kind outside the listed cases.
std::string Value::unexpected() const {
    switch (kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", boolean());
        case Kind::UInt: return fmt::format("integer `{}`", uint());
        case Kind::Int: return fmt::format("integer `{}`", sint());
        case Kind::Float: return fmt::format("floating point `{}`", float_text(number()));
        case Kind::String: return "string " + log::quoted(str());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

Error error_at(Pos pos, std::string_view message) {
    return Error(fmt::format("{} at line {} column {}", message, pos.line, pos.column), kErrorKind);
}
// Errors about a value are placed at the value's end position, not its start.
Error error_at(const Value& v, std::string_view message) { return error_at(v.end(), message); }

Error invalid_type(const Value& v, std::string_view expected) {
    return error_at(v, fmt::format("invalid type: {}, expected {}", v.unexpected(), expected));
}
Error invalid_value(const Value& v, std::string_view unexpected, std::string_view expected) {
    return error_at(v, fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Result<void> read(const Value& v, std::string& out) {
    if (v.kind() != Kind::String) return fail(invalid_type(v, "a string"));
    out = v.str();
    return {};
}

Result<void> read(const Value& v, bool& out) {
    if (v.kind() != Kind::Bool) return fail(invalid_type(v, "a boolean"));
    out = v.boolean();
    return {};
}

// On any failure out is left unchanged; the base64 fault text from the key parser follows "invalid
// key: ".
Result<void> read(const Value& v, WgKey& out) {
    if (v.kind() != Kind::String) return fail(invalid_type(v, "a string"));
    std::string detail;
    auto key = key_from_base64_detail(v.str(), &detail);
    if (!key) return fail(error_at(v, "invalid key: " + detail));
    out = *key;
    return {};
}

Result<void> read(const Value& v, IpAddr& out) {
    if (v.kind() != Kind::String) return fail(invalid_type(v, "IP address"));
    auto a = parse_ip(v.str());
    if (!a) return fail(error_at(v, "invalid IP address syntax"));
    out = *a;
    return {};
}

Result<void> read(const Value& v, IpNet& out) {
    // Because it goes through read_record, an IpNet is accepted either as an object with addr and
    // prefix or as a two-element array in that order.
    return read_record(v, "IpNet", {field("addr", out.addr), field("prefix", out.prefix)});
}

// Only one of u and i is written, chosen by the node's kind, so the caller must tell which from
// v.kind(); with max 255 the integer 300 gives "invalid value: integer `300`, expected " followed
// by name.
Result<void> read_integer(const Value& v, std::int64_t min, std::uint64_t max, std::string_view name,
                          std::uint64_t& u, std::int64_t& i) {
    if (v.kind() == Kind::UInt) {
        if (v.uint() > max) return fail(invalid_value(v, v.unexpected(), name));
        u = v.uint();
        return {};
    }
    if (v.kind() == Kind::Int) {
        if (v.sint() < min) return fail(invalid_value(v, v.unexpected(), name));
        i = v.sint();
        return {};
    }
    // Floats, strings and any other kind fail as a type error with name as the expected text.
    return fail(invalid_type(v, name));
}

Result<std::size_t> read_variant(const Value& v, std::initializer_list<std::string_view> names) {
    // A unit variant may also be written as an object naming it, with null as its value.
    const bool named_object = v.kind() == Kind::Object && v.members().size() == 1;
    // Only a string, or an object with exactly one member, can name a variant; anything else is
    // reported at the value's start.
    if (v.kind() != Kind::String && !named_object) return fail(error_at(v.pos(), "expected value"));
    std::string_view name = named_object ? v.members()[0].key : v.str();
    std::size_t idx = 0;
    for (std::string_view n : names) {
        if (n == name) break;
        ++idx;
    }
    // idx equals names.size() when the loop found no match.
    if (idx < names.size()) {
        // The object form is valid only for unit variants, so a non-null member value is rejected
        // at that value.
        if (named_object && !v.members()[0].value.is_null())
            return fail(invalid_type(v.members()[0].value, "unit variant"));
        return idx;
    }
    // With names a, b, c and input "x" the message reads "unknown variant `x`, expected one of
    // `a`, `b`, `c`".
    std::string msg = fmt::format("unknown variant `{}`, ", name);
    if (names.size() == 0) {
        msg += "there are no variants";
    } else if (names.size() == 1) {
        msg += fmt::format("expected `{}`", *names.begin());
    } else if (names.size() == 2) {
        msg += fmt::format("expected `{}` or `{}`", *names.begin(), *(names.begin() + 1));
    } else {
        msg += "expected one of ";
        bool first = true;
        for (std::string_view n : names) {
            if (!first) msg += ", ";
            msg += fmt::format("`{}`", n);
            first = false;
        }
    }
    // In the object form the error points just past the key that named the unknown variant.
    if (named_object) return fail(error_at(v.members()[0].key_end(), msg));
    return fail(error_at(v, msg));
}

Result<void> read_record(const Value& v, std::string_view name, std::initializer_list<Field> fields) {
    return read_record(v, name, std::span<const Field>(fields.begin(), fields.size()));
}

Result<void> read_record(const Value& v, std::string_view name, std::span<const Field> fields) {
    if (v.kind() == Kind::Object) {
        // seen serves both to reject a field given twice and to find required fields that never
        // appeared.
        std::vector<bool> seen(fields.size(), false);
        for (const Member& m : v.members()) {
            std::size_t k = 0;
            while (k < fields.size() && fields[k].name != m.key) ++k;
            // Keys that match no field are skipped silently rather than rejected.
            if (k == fields.size()) continue;  // not a field of this record
            if (seen[k]) return fail(error_at(m.key_end(), fmt::format("duplicate field `{}`", m.key)));
            seen[k] = true;
            // Reading stops at the first field that fails, so fields read before it keep their new
            // values.
            if (auto r = fields[k].read(m.value); !r) return r;
        }
        for (std::size_t k = 0; k < fields.size(); ++k)
            if (!seen[k] && fields[k].required)
                return fail(error_at(v, fmt::format("missing field `{}`", fields[k].name)));
        return {};
    }
    if (v.kind() == Kind::Array) {
        auto items = v.items();
        // In array form fields are matched by position, and absent trailing fields are allowed
        // only when they are not required.
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (k < items.size()) {
                if (auto r = fields[k].read(items[k]); !r) return r;
            } else if (fields[k].required) {
                return fail(error_at(v, fmt::format("invalid length {}, expected struct {} with {} element{}", k,
                                                    name, fields.size(), fields.size() == 1 ? "" : "s")));
            }
        }
        // Items beyond the field count are rejected at the start of the first extra item.
        if (items.size() > fields.size()) return fail(error_at(items[fields.size()].pos(), "trailing characters"));
        return {};
    }
    return fail(invalid_type(v, fmt::format("struct {}", name)));
}

Result<void> append_quoted(std::string& out, std::string_view text) {
    // UTF-8 is checked before anything is appended, so out is untouched when the check fails.
    if (!valid_utf8(text)) return fail(Error("string is not valid UTF-8", kErrorKind));
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return {};
}

}  // namespace sivex::json
