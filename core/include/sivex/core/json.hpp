// The one strict JSON reader: a parsed tree that remembers where each value was,
// and typed readers that turn it into records with exact, positioned error texts.
//
// Every file or reply this program reads as JSON goes through here, so all of them
// follow the same rules: keys in any order, unknown keys ignored, a repeated known
// key is "duplicate field `x`", a missing required key is "missing field `x`", an
// optional key may be absent (keeps the default) and, for std::optional members,
// null; a record may also be written as an array of its field values in declared
// order. Every error text ends in " at line L column C".
//
// Writing a reader for a record of your own:
//
//     struct Peer {
//         WgKey key;
//         std::vector<IpNet> allowed_ips;
//         std::optional<std::string> name;     // null or absent: none
//         std::uint16_t port = 51820;          // absent: keeps this default
//     };
//
//     // Found by argument-dependent lookup, so it also works for
//     // std::vector<Peer>, std::optional<Peer> and as a field of another record.
//     Result<void> read(const json::Value& v, Peer& p) {
//         return json::read_record(v, "Peer", {
//             json::field("key", p.key),
//             json::field("allowed_ips", p.allowed_ips),
//             json::optional_field("name", p.name),
//             json::optional_field("port", p.port),
//         });
//     }
//
//     Result<Peer> parse_peer(std::string_view text) { return json::parse_as<Peer>(text); }
//
// A field with its own rule takes a lambda instead of a member:
//
//     json::field_with("proto", true, [&](const json::Value& f) -> Result<void> {
//         auto i = json::read_variant(f, {"All", "Tcp", "Udp"});
//         if (!i) return fail(i.error());
//         rule.proto = Proto(*i);
//         return {};
//     })
//
// and a check of your own reports at the value it is about:
//     return fail(json::error_at(f, "invalid IP address syntax"));
//
// Errors are sivex::Error values with the kind tag json::kErrorKind and the whole
// positioned text as their message.
//
// A parsed document is small beside its text (16 bytes a value, and as much a key):
// strings are views into the text, and line and column are worked out from byte
// offsets only when an error asks for them. So the document refers to the text it
// was parsed from: keep that text alive and unchanged while the document is used.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sivex/core/error.hpp"
#include "sivex/core/ipnet.hpp"
#include "sivex/core/keys.hpp"

namespace sivex::json {

inline constexpr std::string_view kErrorKind = "json";
// Arrays and objects nested deeper than this fail with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;
// Longer texts fail with "input too large" (positions are kept in 29 bits).
inline constexpr std::size_t kMaxTextSize = (std::size_t{1} << 29) - 1;

// 1-based line; column counts the bytes of that line up to and including the one
// meant (0 when nothing of the line was read yet, as at an empty input).
struct Pos {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
};

// UInt holds non-negative integers, Int negative ones; numbers with a fraction or
// exponent, or outside the 64-bit ranges, are Float.
enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

namespace detail {

// One parsed value. Where it starts and ends is the count of bytes read up to and
// including its first and its last byte.
struct Node {
    std::uint32_t start_kind;  // the start, and the Kind in the top 3 bits
    std::uint32_t end;
    // The number's bits, the boolean, children (first index | count << 32), or for a
    // string with escapes where its decoded bytes are ((offset + 1) | length << 32);
    // 0 for a string without escapes, whose bytes are those of the text.
    std::uint64_t payload;
};

// What a document owns. The children of each array and object lie side by side in
// `nodes` (an object's as key, value, key, value, ...), the root last.
struct Tree {
    std::string_view text;
    std::vector<Node> nodes;
    std::string unescaped;

    Pos pos(std::uint32_t read) const;
};

}  // namespace detail

class Items;
class Members;

// A value of a parsed document: a small handle, valid while its document lives.
class Value {
public:
    Kind kind() const { return static_cast<Kind>(node().start_kind >> 29); }
    bool is_null() const { return kind() == Kind::Null; }
    // Where the value starts and where its last byte is (the closing bracket of
    // an array or object, the closing quote of a string). Each call scans the text
    // before the value: meant for error messages.
    Pos pos() const;
    Pos end() const;

    // Accessors for the matching kind only.
    bool boolean() const { return node().payload != 0; }
    std::uint64_t uint() const { return node().payload; }
    std::int64_t sint() const;
    double number() const;
    std::string_view str() const;
    Items items() const;
    Members members() const;
    // The first member with this key, or none (also for non-objects).
    std::optional<Value> find(std::string_view key) const;

    // How an error names this value when it is of the wrong type: "null",
    // "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"",
    // "sequence" or "map".
    std::string unexpected() const;

private:
    friend class Document;
    friend class Items;
    friend class Members;
    Value(const detail::Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
    const detail::Node& node() const { return tree_->nodes[index_]; }

    const detail::Tree* tree_;
    std::uint32_t index_;
};

class Member {
public:
    std::string_view key;
    Value value;
    // The closing quote of the key.
    Pos key_end() const { return key_node_.end(); }

private:
    friend class Members;
    Member(Value key_node, Value v) : key(key_node.str()), value(v), key_node_(key_node) {}
    Value key_node_;
};

// The elements of an array, in order.
class Items {
public:
    class iterator {
    public:
        Value operator*() const { return Value(tree_, index_); }
        iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const iterator&) const = default;

    private:
        friend class Items;
        iterator(const detail::Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
        const detail::Tree* tree_;
        std::uint32_t index_;
    };

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Value operator[](std::size_t i) const { return Value(tree_, first_ + static_cast<std::uint32_t>(i)); }
    iterator begin() const { return iterator(tree_, first_); }
    iterator end() const { return iterator(tree_, first_ + count_); }

private:
    friend class Value;
    Items(const detail::Tree* tree, std::uint32_t first, std::uint32_t count)
        : tree_(tree), first_(first), count_(count) {}
    const detail::Tree* tree_;
    std::uint32_t first_, count_;
};

// The members of an object, in text order (repeated keys included).
class Members {
public:
    class iterator {
    public:
        Member operator*() const { return Member(Value(tree_, index_), Value(tree_, index_ + 1)); }
        iterator& operator++() {
            index_ += 2;
            return *this;
        }
        bool operator==(const iterator&) const = default;

    private:
        friend class Members;
        iterator(const detail::Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
        const detail::Tree* tree_;
        std::uint32_t index_;
    };

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Member operator[](std::size_t i) const { return *iterator(tree_, first_ + 2 * static_cast<std::uint32_t>(i)); }
    iterator begin() const { return iterator(tree_, first_); }
    iterator end() const { return iterator(tree_, first_ + 2 * count_); }

private:
    friend class Value;
    Members(const detail::Tree* tree, std::uint32_t first, std::uint32_t count)
        : tree_(tree), first_(first), count_(count) {}
    const detail::Tree* tree_;
    std::uint32_t first_, count_;
};

// A parsed text: its root value, and the storage every Value of it points into.
class Document : public Value {
public:
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;

private:
    friend class Parser;
    explicit Document(std::unique_ptr<detail::Tree> tree)
        : Value(tree.get(), static_cast<std::uint32_t>(tree->nodes.size() - 1)), tree_(std::move(tree)) {}
    std::unique_ptr<detail::Tree> tree_;
};

// Parses one JSON value followed by nothing but white space. The text must be
// UTF-8; strings are checked for it ("invalid unicode code point"). The document
// refers to `text`, which must outlive it.
Result<Document> parse(std::string_view text);

// Error helpers: the message with " at line L column C" of the value's end.
Error error_at(Pos pos, std::string_view message);
Error error_at(const Value& v, std::string_view message);
// "invalid type: {v.unexpected()}, expected {expected}"
Error invalid_type(const Value& v, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
Error invalid_value(const Value& v, std::string_view unexpected, std::string_view expected);

// ---- typed readers --------------------------------------------------------
// Each fills `out` or returns the error; on error `out` may be partly written.

Result<void> read(const Value& v, std::string& out);  // expected "a string"
Result<void> read(const Value& v, bool& out);         // expected "a boolean"
Result<void> read(const Value& v, WgKey& out);        // a string through key_from_base64
Result<void> read(const Value& v, IpAddr& out);       // "invalid IP address syntax"
Result<void> read(const Value& v, IpNet& out);        // {"addr","prefix"} or [addr, prefix]

// Integers: the Rust-style type name ("u8", "u16", "i64", ...) is what the
// messages expect: "invalid value: integer `300`, expected u8".
Result<void> read_integer(const Value& v, std::int64_t min, std::uint64_t max, std::string_view name,
                          std::uint64_t& u, std::int64_t& i);

template <std::integral T>
    requires(!std::same_as<T, bool>)
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

template <std::integral T>
    requires(!std::same_as<T, bool>)
Result<void> read(const Value& v, T& out) {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    auto r = read_integer(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                          static_cast<std::uint64_t>(std::numeric_limits<T>::max()), integer_name<T>(), u, i);
    if (!r) return r;
    out = v.kind() == Kind::UInt ? static_cast<T>(u) : static_cast<T>(i);
    return {};
}

// JSON null is none; anything else is read as T.
template <class T>
Result<void> read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    if (auto r = read(v, inner); !r) return r;
    out = std::move(inner);
    return {};
}

// A JSON array ("a sequence"), every element read as T.
template <class T>
Result<void> read(const Value& v, std::vector<T>& out) {
    if (v.kind() != Kind::Array) return fail(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
        T elem{};
        if (auto r = read(item, elem); !r) return r;
        out.push_back(std::move(elem));
    }
    return {};
}

// A string naming one of `names`, or an object with that name as its one key and
// null as its value; returns its index. Anything else fails with "expected value",
// an unknown name with "unknown variant `x`, expected one of `A`, `B`, `C`".
Result<std::size_t> read_variant(const Value& v, std::initializer_list<std::string_view> names);

// ---- records ---------------------------------------------------------------

struct Field {
    std::string_view name;
    bool required = true;
    std::function<Result<void>(const Value&)> read;
};

// A required field read with json::read (or a read() found by lookup for T).
template <class T>
Field field(std::string_view name, T& out) {
    return Field{name, true, [&out](const Value& v) { return read(v, out); }};
}
// A field that may be absent: `out` keeps what it held (its default).
template <class T>
Field optional_field(std::string_view name, T& out) {
    return Field{name, false, [&out](const Value& v) { return read(v, out); }};
}
inline Field field_with(std::string_view name, bool required, std::function<Result<void>(const Value&)> fn) {
    return Field{name, required, std::move(fn)};
}

// Reads a record named `name` (used as "struct {name}" in the messages) from an
// object or from an array of its values in field order. Fields are read in the
// order they appear in the text; the first error wins.
//  - object: unknown keys are skipped, a known key twice is "duplicate field `k`",
//    an absent required field is "missing field `k`" (at the closing brace);
//  - array: an absent element for a required field is
//    "invalid length N, expected struct {name} with K elements", an absent one for
//    an optional field keeps the default, extra elements are "trailing characters";
//  - anything else: "invalid type: ..., expected struct {name}".
Result<void> read_record(const Value& v, std::string_view name, std::initializer_list<Field> fields);
Result<void> read_record(const Value& v, std::string_view name, std::span<const Field> fields);

// Parses text and reads it as one T.
template <class T>
Result<T> parse_as(std::string_view text) {
    auto doc = parse(text);
    if (!doc) return fail(doc.error());
    T out{};
    if (auto r = read(*doc, out); !r) return fail(r.error());
    return out;
}

// ---- writing ---------------------------------------------------------------


// Appends a JSON string literal: '"', '\\' and control characters escaped
// ("\n", "\t", ... or "\u00XX" in lower-case hex), everything else as it is.
// Fails when the text is not valid UTF-8.
Result<void> append_quoted(std::string& out, std::string_view text);

}  // namespace sivex::json
