// The strict JSON reader: syntax errors, the record rules and the typed readers'
// messages. Messages are checked exactly; positions only where they matter.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sivex/core/json.hpp"

using namespace sivex;

namespace {

// The message with its " at line L column C" suffix removed (asserting it is there).
std::string bare(const Error& e) {
    const std::string& m = e.message();
    // rfind takes the last " at line ", so a quoted input inside the message that holds the same
    // words cannot cut it short.
    auto at = m.rfind(" at line ");
    EXPECT_NE(at, std::string::npos) << m;
    EXPECT_NE(m.find(" column ", at), std::string::npos) << m;
    // When the suffix is missing, the whole message is returned so the failing comparison shows
    // it.
    return at == std::string::npos ? m : m.substr(0, at);
}

std::string parse_error(std::string_view text) {
    auto v = json::parse(text);
    // The "<parsed>" marker makes an error row that unexpectedly succeeds fail with a readable
    // value.
    if (v) return "<parsed>";
    EXPECT_EQ(v.error().kind(), json::kErrorKind);
    return bare(v.error());
}

// Shared by the syntax, record and typed tables: the input and its message without the position
// suffix.
struct SyntaxCase {
    std::string text;
    std::string message;
};

TEST(JsonParse, SyntaxErrors) {
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {"x", "expected value"},
        {"trux", "expected ident"},
        {"tru", "EOF while parsing a value"},
        {"nul", "EOF while parsing a value"},
        {"[1,]", "trailing comma"},
        {"{\"a\":1,}", "trailing comma"},
        {"[1 2]", "expected `,` or `]`"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
        {"{\"a\" 1}", "expected `:`"},
        {"{1:2}", "key must be a string"},
        {"[1", "EOF while parsing a list"},
        {"{\"a\":1", "EOF while parsing an object"},
        {"{", "EOF while parsing an object"},
        {"01", "invalid number"},
        {"-", "EOF while parsing a value"},
        {"-a", "invalid number"},
        {"1.", "EOF while parsing a value"},
        {"1.e5", "invalid number"},
        {"1e+", "EOF while parsing a value"},
        {"1e999", "number out of range"},
        {"-1e999", "number out of range"},
        {"\"abc", "EOF while parsing a string"},
        {"\"\\x\"", "invalid escape"},
        {"\"\\u12g4\"", "invalid escape"},
        {"\"\\u12", "EOF while parsing a string"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"\xff\"", "invalid unicode code point"},
        {"\"\xc0\xaf\"", "invalid unicode code point"},      // overlong "/"
        {"\"\xed\xa0\x80\"", "invalid unicode code point"},  // encoded surrogate
        {"\"\\udc00\"", "lone leading surrogate in hex escape"},
        {"\"\\ud800x\"", "unexpected end of hex escape"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
        {"1 2", "trailing characters"},
        {"{} x", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << "input: " << c.text;
}

TEST(JsonParse, PositionsCountLinesAndBytes) {
    EXPECT_EQ(json::parse("").error().message(), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(json::parse("1 2").error().message(), "trailing characters at line 1 column 3");
    EXPECT_EQ(json::parse("{\n  \"a\": 1,\n  x}").error().message(), "key must be a string at line 3 column 3");
}

TEST(JsonParse, NestingIsLimited) {
    // 127 levels read; the 128th is refused, and a very deep input cannot exhaust the stack.
    std::string ok = std::string(127, '[') + std::string(127, ']');
    // 127 nested arrays are the deepest input accepted.
    EXPECT_TRUE(json::parse(ok).has_value());
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded");
    // A million unclosed brackets report the depth limit, not EOF, so depth is checked as each
    // level opens.
    EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded");
    std::string objects;
    // Objects count toward the same limit: each "{\"a\":" opens one level before the next value.
    for (int i = 0; i < 200; ++i) objects += "{\"a\":";
    EXPECT_EQ(parse_error(objects), "recursion limit exceeded");
}

// Non-negative integers are UInt up to 2^64-1, and one more becomes Float. Negative integers are
// Int down to the int64 minimum. "-0" is Float so its sign survives. Float names always show a
// point or an exponent, so 1E2 is shown as 100.0. Strings are shown re-escaped, arrays as
// "sequence" and objects as "map".
TEST(JsonParse, ValuesAndTheirNames) {
    struct Case {
        std::string text;
        json::Kind kind;
        std::string unexpected;
    };
    const Case cases[] = {
        {"null", json::Kind::Null, "null"},
        {"true", json::Kind::Bool, "boolean `true`"},
        {"false", json::Kind::Bool, "boolean `false`"},
        {"5", json::Kind::UInt, "integer `5`"},
        {"18446744073709551615", json::Kind::UInt, "integer `18446744073709551615`"},
        {"18446744073709551616", json::Kind::Float, "floating point `1.8446744073709552e19`"},
        {"-5", json::Kind::Int, "integer `-5`"},
        {"-9223372036854775808", json::Kind::Int, "integer `-9223372036854775808`"},
        {"-0", json::Kind::Float, "floating point `-0.0`"},
        {"1.5", json::Kind::Float, "floating point `1.5`"},
        {"1E2", json::Kind::Float, "floating point `100.0`"},
        {"\"a\\\"b\\n\"", json::Kind::String, "string \"a\\\"b\\n\""},
        {"[1]", json::Kind::Array, "sequence"},
        {"{\"a\":1}", json::Kind::Object, "map"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        EXPECT_EQ(v->unexpected(), c.unexpected) << c.text;
    }
}

TEST(JsonParse, StringEscapesDecodeToUtf8) {
    auto v = json::parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\u0000")");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->str(), std::string("\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80") + '\0');
    // Valid raw UTF-8 passes through unchanged.
    EXPECT_EQ(json::parse("\"h\xc3\xa9\"")->str(), "h\xc3\xa9");
}

// A record with every kind of field the readers offer.
struct Rule {
    std::string name;
    std::vector<IpNet> nets;
    std::optional<std::string> note;
    // The defaults of port (7) and proto (0) show whether a left-out field keeps its value.
    std::uint16_t port = 7;
    std::optional<bool> on;
    std::size_t proto = 0;
};

Result<void> read(const json::Value& v, Rule& r) {
    // The declared order is also the element order of the array form, and its six fields give the
    // "with 6 elements" text. A plain optional_field such as port keeps its value when absent but
    // refuses null. On a std::optional, null gives nullopt. With the false flag, proto may be left
    // out, as the array form below shows.
    return json::read_record(v, "Rule",
                             {
                                 json::field("name", r.name),
                                 json::field("nets", r.nets),
                                 json::optional_field("note", r.note),
                                 json::optional_field("port", r.port),
                                 json::optional_field("on", r.on),
                                 json::field_with("proto", false,
                                                  [&](const json::Value& f) -> Result<void> {
                                                      // The result is the index of the matching name, so
                                                      // "Udp" gives 2. Names are case-sensitive, so "tcp"
                                                      // is unknown.
                                                      auto i = json::read_variant(f, {"All", "Tcp", "Udp", "Icmp"});
                                                      // The reader's error is passed on unchanged.
                                                      if (!i) return fail(i.error());
                                                      r.proto = *i;
                                                      return {};
                                                  }),
                             });
}

std::string rule_error(std::string_view text) {
    auto r = json::parse_as<Rule>(text);
    // "<read>" marks a success, so an error row that reads fine shows up plainly.
    if (r) return "<read>";
    return bare(r.error());
}

TEST(JsonRecord, ObjectAndArrayFormsReadAlike) {
    // The object form takes keys in any order and skips unknown keys such as "comment", even
    // repeated and holding nested values. Each IpNet in nets may itself be in array or object
    // form.
    auto a = json::parse_as<Rule>(
        R"({"comment": [1, {"x": null}], "nets": [["10.0.0.0", 8], {"prefix": 64, "addr": "fd00::1"}],
            "name": "r1", "port": 65535, "note": null, "on": true, "proto": "Udp", "comment": 2})");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->name, "r1");
    ASSERT_EQ(a->nets.size(), 2u);
    EXPECT_EQ(fmt_ipnet(a->nets[0]), "10.0.0.0/8");
    EXPECT_EQ(fmt_ipnet(a->nets[1]), "fd00::1/64");
    EXPECT_FALSE(a->note.has_value());
    EXPECT_EQ(a->port, 65535);
    EXPECT_EQ(a->on, true);
    EXPECT_EQ(a->proto, 2u);

    // The array form is positional: here only three of the six fields are given.
    auto b = json::parse_as<Rule>(R"(["r1", [{"addr": "10.0.0.0", "prefix": 8}], "n"])");
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(b->note, "n");
    EXPECT_EQ(b->port, 7);  // left out at the end: keeps its default
    EXPECT_FALSE(b->on.has_value());
}

TEST(JsonRecord, ErrorTexts) {
    // A short array fails on length when a required field (name, nets) is absent. Seven elements
    // give "trailing characters". Port accepts 0..65535: out-of-range integers are an "invalid
    // value", while floats, strings and null are an "invalid type".
    const SyntaxCase cases[] = {
        {R"({"nets": []})", "missing field `name`"},
        {R"({"name": "a"})", "missing field `nets`"},
        {R"({"name": "a", "nets": [], "name": "b"})", "duplicate field `name`"},
        {R"(["a"])", "invalid length 1, expected struct Rule with 6 elements"},
        {R"([])", "invalid length 0, expected struct Rule with 6 elements"},
        {R"(["a", [], null, 1, true, "All", 7])", "trailing characters"},
        {R"("a")", "invalid type: string \"a\", expected struct Rule"},
        {R"(null)", "invalid type: null, expected struct Rule"},
        {R"({"name": 5, "nets": []})", "invalid type: integer `5`, expected a string"},
        {R"({"name": null, "nets": []})", "invalid type: null, expected a string"},
        {R"({"name": ["x"], "nets": []})", "invalid type: sequence, expected a string"},
        {R"({"name": "a", "nets": {}})", "invalid type: map, expected a sequence"},
        {R"({"name": "a", "nets": [], "port": 65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"name": "a", "nets": [], "port": -1})", "invalid value: integer `-1`, expected u16"},
        {R"({"name": "a", "nets": [], "port": 1.5})", "invalid type: floating point `1.5`, expected u16"},
        {R"({"name": "a", "nets": [], "port": "80"})", "invalid type: string \"80\", expected u16"},
        {R"({"name": "a", "nets": [], "port": null})", "invalid type: null, expected u16"},
        {R"({"name": "a", "nets": [], "on": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"name": "a", "nets": [], "proto": "tcp"})",
         "unknown variant `tcp`, expected one of `All`, `Tcp`, `Udp`, `Icmp`"},
        {R"({"name": "a", "nets": [], "proto": 1})", "expected value"},
        // The first fault in the text wins, whatever the declared order.
        {R"({"port": 70000, "name": 5, "nets": []})", "invalid value: integer `70000`, expected u16"},
    };
    for (const auto& c : cases) EXPECT_EQ(rule_error(c.text), c.message) << "input: " << c.text;
}

TEST(JsonRecord, MissingFieldIsReportedAtTheClosingBrace) {
    auto r = json::parse_as<Rule>("{\n\"nets\": []\n}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "missing field `name` at line 3 column 1");
}

TEST(JsonRecord, RepeatedUnknownKeysAreIgnored) {
    // Only fields of the record are tracked for repeats.
    EXPECT_EQ(rule_error(R"({"x": 1, "x": 2, "name": "a", "nets": []})"), "<read>");
}

TEST(JsonTyped, IpNetForms) {
    // The prefix must fit a u8 but is not checked against the family. addr goes through the strict
    // address parser, so a slash or zone is refused. The array form needs exactly two elements.
    const SyntaxCase cases[] = {
        {R"({"addr": "10.0.0.0", "prefix": 300})", "invalid value: integer `300`, expected u8"},
        {R"({"addr": "10.0.0.0/8", "prefix": 8})", "invalid IP address syntax"},
        {R"({"addr": "fe80::1%eth0", "prefix": 8})", "invalid IP address syntax"},
        {R"({"addr": 10, "prefix": 8})", "invalid type: integer `10`, expected IP address"},
        {R"(["10.0.0.0"])", "invalid length 1, expected struct IpNet with 2 elements"},
        {R"(["10.0.0.0", 8, 9])", "trailing characters"},
        {R"(5)", "invalid type: integer `5`, expected struct IpNet"},
        {R"({"prefix": 8})", "missing field `addr`"},
        {R"({"addr": "1.2.3.4", "prefix": 1, "prefix": 2})", "duplicate field `prefix`"},
    };
    for (const auto& c : cases) {
        auto r = json::parse_as<IpNet>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(bare(r.error()), c.message) << "input: " << c.text;
    }
    auto arr = json::parse_as<IpNet>(R"(["10.0.0.0", 8])");
    // An unknown "zone" key is skipped, and both forms yield equal values.
    auto obj = json::parse_as<IpNet>(R"({"addr": "10.0.0.0", "prefix": 8, "zone": "x"})");
    ASSERT_TRUE(arr && obj);
    EXPECT_EQ(*arr, *obj);
}

TEST(JsonTyped, KeysGoThroughTheKeyParser) {
    const std::string good = "YAnz+B4NZHcW0a9uIbnBWTYLtiF+E+2Te3YFkSZUxk8=";
    // A key is read as a JSON string and handed to the key parser, whose message follows "invalid
    // key: ". 43 characters fail on padding, "AAAA" decodes to the wrong length, and a non-string
    // fails on type before the key parser runs.
    auto k = json::parse_as<WgKey>("\"" + good + "\"");
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(key_to_base64(*k), good);
    EXPECT_EQ(bare(json::parse_as<WgKey>("\"" + good.substr(0, 43) + "\"").error()),
              "invalid key: base64: Invalid padding");
    EXPECT_EQ(bare(json::parse_as<WgKey>(R"("AAAA")").error()), "invalid key: expected 32 bytes");
    EXPECT_EQ(bare(json::parse_as<WgKey>("7").error()), "invalid type: integer `7`, expected a string");
}

// The tree written back compactly, to show every value landed in its place.
std::string dump(const json::Value& v) {
    // Strings are wrapped in <> so empty strings and boundaries stay visible. Floats use
    // unexpected(), so 3.5 appears as its "floating point" name.
    std::string out;
    switch (v.kind()) {
        case json::Kind::Null: return "null";
        case json::Kind::Bool: return v.boolean() ? "true" : "false";
        case json::Kind::UInt: return std::to_string(v.uint());
        case json::Kind::Int: return std::to_string(v.sint());
        case json::Kind::Float: return v.unexpected();
        case json::Kind::String: return "<" + std::string(v.str()) + ">";
        case json::Kind::Array:
            out = "[";
            // A comma goes before each item except the first, which follows only the opening
            // bracket (size 1).
            for (const json::Value& item : v.items()) out += (out.size() > 1 ? "," : "") + dump(item);
            return out + "]";
        case json::Kind::Object:
            out = "{";
            for (const json::Member& m : v.members())
                out += (out.size() > 1 ? "," : "") + std::string(m.key) + ":" + dump(m.value);
            return out + "}";
    }
    // Reached only for a kind outside the listed enumerators.
    return "?";
}

TEST(JsonTree, NestedValuesKeepTheirPlaces) {
    // Children of inner containers are stored before their parents'; keys and strings
    // with escapes are decoded aside; all of it must still read back in text order.
    const std::string text =
        R"({"a": [[1, -2], [], [3.5, [true, {"b\u0031": "x\ny", "c": []}]], null], "d": {"e\"": ["\u00e9"]}, )"
        R"("f": {}, "g": "plain", "h": [[[[0]]]]})";
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(dump(*v), "{a:[[1,-2],[],[floating point `3.5`,[true,{b1:<x\ny>,c:[]}]],null],d:{e\":[<\xc3\xa9>]},"
                        "f:{},g:<plain>,h:[[[[0]]]]}");
    EXPECT_EQ(v->find("g")->str(), "plain");
    // find looks only at this object's own members, so the nested key b1 is not found.
    EXPECT_FALSE(v->find("b1").has_value());
    // A field named with an escape is still that field.
    auto r = json::parse_as<IpNet>(R"({"\u0061ddr": "10.0.0.0", "pre\u0066ix": 8, "pre\u0066ix": 9})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "duplicate field `prefix` at line 1 column 57");
}

TEST(JsonTree, LargeInputsKeepExactPositionsAndStrings) {
    // 100,000 records, one a line; the fault is in the last one.
    std::string text = "[\n";
    for (int i = 0; i < 100'000; ++i) text += R"(  {"addr": "10.0.0.1", "prefix": 8},)" "\n";
    text += R"(  {"addr": "10.0.0.1", "prefix": 300})" "\n]";
    auto nets = json::parse_as<std::vector<IpNet>>(text);
    ASSERT_FALSE(nets.has_value());
    EXPECT_EQ(nets.error().message(), "invalid value: integer `300`, expected u8 at line 100002 column 36");
    EXPECT_EQ(json::parse(text + " x").error().message(), "trailing characters at line 100003 column 3");

    // Many strings decoded aside: every one reads back whole, whatever moved as the
    // decoded text grew.
    std::string list = "[";
    // Each string holds escapes, so each is decoded aside.
    for (int i = 0; i < 50'000; ++i) list += fmt::format("{}\"k\\u00e9\\n{}\"", i ? "," : "", i);
    list += "]";
    auto names = json::parse_as<std::vector<std::string>>(list);
    ASSERT_TRUE(names.has_value()) << names.error().message();
    ASSERT_EQ(names->size(), 50'000u);
    // A step of 4999 samples indices 0 through 49990, spread over the whole list.
    for (int i = 0; i < 50'000; i += 4999) EXPECT_EQ((*names)[i], fmt::format("k\xc3\xa9\n{}", i));
}

TEST(JsonWrite, QuotingEscapesOnlyWhatJsonRequires) {
    std::string out;
    ASSERT_TRUE(json::append_quoted(out, std::string("a\"b\\c/\x01\x1f\b\f\n\r\t\x7f\xc3\xa9", 16)).has_value());
    EXPECT_EQ(out, "\"a\\\"b\\\\c/\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\xc3\xa9\"");
    auto back = json::parse(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->str(), std::string("a\"b\\c/\x01\x1f\b\f\n\r\t\x7f\xc3\xa9", 16));
    std::string bad;
    EXPECT_FALSE(json::append_quoted(bad, "\xff").has_value());
    // Invalid UTF-8 fails and leaves the output untouched.
    EXPECT_TRUE(bad.empty());
}

}  // namespace
