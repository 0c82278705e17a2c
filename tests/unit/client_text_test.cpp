// What the client reads from text: URLs, conditions and values.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "clients/cpp/client_int.h"
#include "support.h"

namespace {

struct url_case_t {
    const char* text;
    const char* base;
    std::vector<std::string> part;
};

TEST(ClientUrl, IsReadInBothForms) {
    const url_case_t cases[] = {
        {"kelp://h:80", "http://h:80", {}},
        {"kelp://h:80/", "http://h:80", {}},
        {"kelp://h:80/a", "http://h:80", {"a"}},
        {"kelp://h:80/a/b/c/", "http://h:80", {"a", "b", "c"}},
        {"kelp://h:80/a/b/c/p.cvn", "http://h:80", {"a", "b", "c", "p.cvn"}},
        {"kelp://h:80/v1/b/c", "http://h:80", {"v1", "b", "c"}},
        {"http://h:80/v1/a/b/c", "http://h:80", {"a", "b", "c"}},
        {"http://h/v1/a", "http://h", {"a"}},
        {"https://u:p@h:1/v1/", "https://u:p@h:1", {}},
        {"http://h", "http://h", {}},
        {"kelp://[::1]:80/a", "http://[::1]:80", {"a"}},
        {"kelp://h:80/my%20db/a+b/%2b", "http://h:80", {"my db", "a b", "+"}},
        {"kelp://h:80/a%2Fb", "http://h:80", {"a", "b"}},
        {"kelp://h:80/a%zz", "http://h:80", {"a%zz"}},
    };
    for (const url_case_t& c : cases) {
        kelp_url_t url;
        kelp_error_t err{};
        ASSERT_EQ(0, kelp_url_parse(&url, c.text, &err)) << c.text << err.text;
        EXPECT_EQ(c.base, url.base) << c.text;
        std::vector<std::string> part;
        for (const std::string& p : {url.database, url.schema, url.entity, url.partition})
            if (!p.empty()) part.push_back(p);
        EXPECT_EQ(c.part, part) << c.text;
        EXPECT_EQ(static_cast<int>(c.part.size()), kelp_url_depth(url)) << c.text;
        kelp_url_t again;
        ASSERT_EQ(0, kelp_url_parse(&again, kelp_url_format(url, false), &err))
            << kelp_url_format(url, false);
        EXPECT_EQ(kelp_url_format(url, false), kelp_url_format(again, false));
    }
}

TEST(ClientUrl, ThatMakesNoSenseIsRefused) {
    for (const char* text : {"",
                             "h:80",
                             "ftp://h:80/a",
                             "kelp://h/a",
                             "kelp://:80/a",
                             "kelp://h:0/a",
                             "kelp://h:65536/a",
                             "kelp://h:x/a",
                             "kelp://h:/a",
                             "kelp://h:80/a/b/c/p/x",
                             "kelp://h:80/a//c",
                             "kelp://h:80/.x",
                             "kelp://h:80/a/..",
                             "http://h:80/v2/a",
                             "http://h:80/a",
                             "kelp://h:80/a?x",
                             "kelp://h:80/a#x",
                             "kelp://h:80/a b",
                             "kelp://h:80/a%00b",
                             "kelp://h:80/a\nb",
                             "KELP://h:80/"}) {
        kelp_url_t url{.base = "x", .database = "x", .schema = {}, .entity = {}, .partition = {}};
        kelp_error_t err{};
        EXPECT_EQ(KELP_EARG, kelp_url_parse(&url, text, &err)) << text;
        EXPECT_EQ("", url.base) << text;
        EXPECT_NE('\0', err.text[0]);
        EXPECT_NE(nullptr, strstr(err.hint, "kelp://host:port/")) << err.hint;
    }
}

TEST(ClientUrl, IsShownWithoutThePassword) {
    kelp_url_t url;
    ASSERT_EQ(0, kelp_url_parse(&url, "http://user:secret@h:80/v1/a%20b", nullptr));
    EXPECT_EQ("http://h:80/v1/a%20b", kelp_url_format(url, true));
    EXPECT_EQ("http://user:secret@h:80/v1/a%20b", kelp_url_format(url, false));
}

TEST(ClientUrl, ThatIsMalformedIsShownWithoutThePassword) {
    struct {
        const char* text;
        const char* shown;
    } const cases[] = {
        {"kelp://user:secret@h/db", "'kelp://***@h/db'"},
        {"ftp://user:secret@h:80/db", "'ftp://***@h:80/db'"},
        {"http://user:sec@ret@h:0/db", "'http://***@h:0/db'"},
        {"http://user:sec/ret@h:80/v1/db", "'http://***@h:80/v1/db'"},
        {"http://user:sec?ret@h:80/v1/db", "'http://***@h:80/v1/db'"},
        {"user:secret@h:80/db", "'***@h:80/db'"},
        {"//user:secret@h:80/db", "'//***@h:80/db'"},
        {"http:/user:secret@h:80/db", "'***@h:80/db'"},
        {"kelp://h/a@b", "'kelp://h/a@b'"},
        {"kelp://h:80/a@b/c/d/p/x", "'kelp://h:80/a@b/c/d/p/x'"},
        {"", "''"},
        {"http://", "'http://'"},
    };
    for (const auto& c : cases) {
        kelp_url_t url;
        kelp_error_t err{};
        EXPECT_EQ(KELP_EARG, kelp_url_parse(&url, c.text, &err)) << c.text;
        EXPECT_EQ(err.text, strstr(err.text, c.shown)) << err.text;
        EXPECT_EQ(nullptr, strstr(err.text, "sec")) << err.text;
    }
}

struct cond_case_t {
    const char* text;
    const char* column;
    int op;
    std::vector<std::string> value;
};

TEST(ClientCond, IsReadInAllItsForms) {
    const cond_case_t cases[] = {
        {"a=1", "a", CVN_OP_EQ, {"1"}},
        {"a == 1", "a", CVN_OP_EQ, {"1"}},
        {" a != -1 ", "a", CVN_OP_NE, {"-1"}},
        {"a<>1", "a", CVN_OP_NE, {"1"}},
        {"a>1", "a", CVN_OP_GT, {"1"}},
        {"a >= 1", "a", CVN_OP_GE, {"1"}},
        {"a<1", "a", CVN_OP_LT, {"1"}},
        {"a<=1", "a", CVN_OP_LE, {"1"}},
        {"a = two words", "a", CVN_OP_EQ, {"two words"}},
        {"a = 'x ''y'' '", "a", CVN_OP_EQ, {"x 'y' "}},
        {"a = \"x\"", "a", CVN_OP_EQ, {"x"}},
        {"a = ''", "a", CVN_OP_EQ, {""}},
        {"\"my col\" > 5", "my col", CVN_OP_GT, {"5"}},
        {"a is null", "a", CVN_OP_ISNULL, {}},
        {"a IS NOT NULL", "a", CVN_OP_ISNOTNULL, {}},
        {"a isnull", "a", CVN_OP_ISNULL, {}},
        {"a isnotnull", "a", CVN_OP_ISNOTNULL, {}},
        {"a in (1, 'x, y',3 )", "a", CVN_OP_IN, {"1", "x, y", "3"}},
        {"a In()", "a", CVN_OP_IN, {}},
    };
    for (const cond_case_t& c : cases) {
        kelp_cond_t cond;
        kelp_error_t err{};
        ASSERT_EQ(0, kelp_cond_parse(&cond, c.text, &err)) << c.text;
        EXPECT_EQ(c.column, cond.column) << c.text;
        EXPECT_EQ(c.op, cond.op) << c.text;
        EXPECT_EQ(c.value, cond.value) << c.text;
    }
}

TEST(ClientCond, ThatIsMalformedIsRefused) {
    for (const char* text :
         {"", "a", "a =", "= 1", "a in", "a in (", "a in (1", "a in (1,)", "a in 1", "a is", "a is not",
          "a is nul", "a is null x", "a isnullx", "a = 'x", "a = 'x' y", "\"a = 1", "a ~ 1", "a like b"}) {
        kelp_cond_t cond{"x", 5, {"y"}};
        kelp_error_t err{};
        EXPECT_EQ(KELP_EARG, kelp_cond_parse(&cond, text, &err)) << text;
        EXPECT_TRUE(cond.column.empty() && cond.value.empty()) << text;
        EXPECT_NE('\0', err.hint[0]);
    }
}

TEST(ClientCond, AValueThatLooksLikeMoreOfAConditionNeedsQuotes) {
    struct {
        const char* bare;
        const char* quoted;
        const char* value;
        const char* words;
    } const cases[] = {
        {"mode => AIR", "mode = '> AIR'", "> AIR", "an operator that there is not"},
        {"a === 1", "a == '= 1'", "= 1", "an operator that there is not"},
        {"a = !x", "a = \"!x\"", "!x", "an operator that there is not"},
        {"a >< 1", "a > '< 1'", "< 1", "an operator that there is not"},
        {"mode = AIR and qty = 5", "mode = 'AIR and qty = 5'", "AIR and qty = 5", "more than one condition"},
        {"mode = AIR\tAND b", "mode = 'AIR\tAND b'", "AIR\tAND b", "more than one condition"},
        {"a in (=1)", "a in ('=1')", "=1", "an operator that there is not"},
        {"a in (x and y)", "a in ('x and y')", "x and y", "more than one condition"},
    };
    for (const auto& c : cases) {
        kelp_cond_t cond;
        kelp_error_t err{};
        EXPECT_EQ(KELP_EARG, kelp_cond_parse(&cond, c.bare, &err)) << c.bare;
        EXPECT_NE(nullptr, strstr(err.text, c.words)) << err.text;
        EXPECT_NE(nullptr, strstr(err.text, "quotes")) << err.text;
        ASSERT_EQ(0, kelp_cond_parse(&cond, c.quoted, &err)) << c.quoted << err.text;
        EXPECT_EQ(std::vector<std::string>{c.value}, cond.value);
    }
    for (const char* text :
         {"a = sand and", "a = and more", "a = and", "a = x-and-y", "a = brandy", "a = x=1"}) {
        kelp_cond_t cond;
        EXPECT_EQ(0, kelp_cond_parse(&cond, text, nullptr)) << text;
    }
}

// The value of a text as an integer of the type's width.
bool value_of(const char* s, cvn_typ_t typ, cvn_int128_t* ret) {
    cvn_datum_t d;
    std::string text;
    if (value_parse(&d, &text, s, typ, "c", nullptr) != 0) return false;
    switch (typ & 0xffff) {
        case CVN_TYP_BOOL: *ret = d.b; break;
        case CVN_TYP_INT16: *ret = d.s; break;
        case CVN_TYP_INT32: *ret = d.i; break;
        case CVN_TYP_INT64: *ret = d.I; break;
        default: *ret = d.L; break;
    }
    return true;
}

TEST(ClientValue, IntegersAreReadStrictly) {
    struct {
        cvn_typ_t typ;
        const char* text;
        cvn_int128_t value;
    } const good[] = {
        {CVN_TYP_BOOL, "true", 1},
        {CVN_TYP_BOOL, "F", 0},
        {CVN_TYP_INT16, "-32768", -32768},
        {CVN_TYP_INT16, "010", 10},
        {CVN_TYP_INT16, "0x10", 16},
        {CVN_TYP_INT32, "2147483647", 2147483647},
        {CVN_TYP_INT64, "-9223372036854775808", INT64_MIN},
        {CVN_TYP_INT128, "-1", -1},
        {CVN_TYP_INT128, "0xffffffffffffffffffffffffffffffff", -1},
        {CVN_TYP_INT128, "-170141183460469231731687303715884105728",
         static_cast<cvn_int128_t>(static_cast<unsigned __int128>(1) << 127)},
        {CVN_TYP_DATE, "1970-01-01", 0},
        {CVN_TYP_DATE, "2000-03-01", 11017},
        {CVN_TYP_DATE, "1969-12-31", -1},
        {CVN_TYP_DATE, "2024-02-29", 19782},
        {CVN_TYP_DATE, "-5", -5},
        {CVN_TYP_TIME_MILLIS, "00:00", 0},
        {CVN_TYP_TIME_MILLIS, "12:34:56.7", 45296700},
        {CVN_TYP_TIMESTAMP_MILLIS, "1970-01-02T00:00:00.001Z", 86400001},
        {CVN_TYP_TIMESTAMP_MILLIS, "1969-12-31 23:59", -60000},
        {CVN_TYP_TIMESTAMP_MILLIS, "1970-01-02", 86400000},
    };
    for (const auto& g : good) {
        cvn_int128_t v = 0;
        ASSERT_TRUE(value_of(g.text, g.typ, &v)) << g.text;
        EXPECT_TRUE(v == g.value) << g.text;
    }
    struct {
        cvn_typ_t typ;
        const char* text;
    } const bad[] = {
        {CVN_TYP_BOOL, "2"},
        {CVN_TYP_BOOL, ""},
        {CVN_TYP_INT16, "32768"},
        {CVN_TYP_INT16, "x"},
        {CVN_TYP_INT16, ""},
        {CVN_TYP_INT16, "5x"},
        {CVN_TYP_INT32, "2147483648"},
        {CVN_TYP_INT32, "1.5"},
        {CVN_TYP_INT32, " 5"},
        {CVN_TYP_INT64, "9223372036854775808"},
        {CVN_TYP_INT64, "0x"},
        {CVN_TYP_INT128, "170141183460469231731687303715884105728"},
        {CVN_TYP_INT128, "0x1ffffffffffffffffffffffffffffffff"},
        {CVN_TYP_DATE, "2023-02-29"},
        {CVN_TYP_DATE, "2023-13-01"},
        {CVN_TYP_DATE, "2023-1-1"},
        {CVN_TYP_DATE, "2023-01-01x"},
        {CVN_TYP_TIME_MILLIS, "24:00"},
        {CVN_TYP_TIME_MILLIS, "12:34:5"},
        {CVN_TYP_TIME_MILLIS, "12:34:56."},
        {CVN_TYP_TIME_MILLIS, "12:34:56.1234"},
        {CVN_TYP_TIMESTAMP_MILLIS, "2023-01-01X00:00"},
        {CVN_TYP_TIMESTAMP_MILLIS, "2023-01-01T00:00+01"},
        {CVN_TYP_INT32, "2021-07-04"},
    };
    for (const auto& b : bad) {
        cvn_int128_t v = 0;
        EXPECT_FALSE(value_of(b.text, b.typ, &v)) << b.text;
    }
}

TEST(ClientValue, OtherTypesAreReadStrictlyToo) {
    cvn_datum_t d;
    std::string text;
    kelp_error_t err{};
    ASSERT_EQ(0, value_parse(&d, &text, "1e3", CVN_TYP_DOUBLE, "c", &err));
    EXPECT_EQ(1000.0, d.F);
    ASSERT_EQ(0, value_parse(&d, &text, "-inf", CVN_TYP_FLOAT, "c", &err));
    EXPECT_EQ(-HUGE_VALF, d.f);
    ASSERT_EQ(0, value_parse(&d, &text, "\\x00ff41", CVN_TYP_BYTEA, "c", &err));
    EXPECT_EQ(std::string("\0\xff"
                          "A",
                          3),
              std::string(d.a.ptr, static_cast<size_t>(d.a.len)));
    ASSERT_EQ(0, value_parse(&d, &text, "abc", CVN_TYP_BYTEA, "c", &err));
    EXPECT_EQ(3, d.a.len);
    ASSERT_EQ(0, value_parse(&d, &text, "", CVN_TYP_CSTR, "c", &err));
    EXPECT_STREQ("", d.t);
    for (const auto& [s, typ] :
         std::initializer_list<std::pair<const char*, cvn_typ_t>>{{"", CVN_TYP_DOUBLE},
                                                                  {"1x", CVN_TYP_DOUBLE},
                                                                  {" 1", CVN_TYP_FLOAT},
                                                                  {"\\x0", CVN_TYP_BYTEA},
                                                                  {"\\xzz", CVN_TYP_BYTEA},
                                                                  {"1.2.3", CVN_TYP_DEC64},
                                                                  {"12345678901234567", CVN_TYP_DEC64},
                                                                  {"", CVN_TYP_DEC128}}) {
        EXPECT_EQ(KELP_EARG, value_parse(&d, &text, s, typ, "c", &err)) << s;
        EXPECT_NE(nullptr, strstr(err.text, "no value of column c")) << err.text;
    }
}

TEST(ClientValue, NumbersThatTheirTypeDoesNotHoldAreRefused) {
    struct {
        const char* text;
        cvn_typ_t typ;
        bool good;
        double value;
    } const cases[] = {
        {"3.4028234e38", CVN_TYP_FLOAT, true, 3.4028234663852886e38},
        {"3.5e38", CVN_TYP_FLOAT, false, 0},
        {"3.5e38", CVN_TYP_DOUBLE, true, 3.5e38},
        {"-1e400", CVN_TYP_DOUBLE, false, 0},
        {"1e-400", CVN_TYP_DOUBLE, false, 0},
        {"1e-60", CVN_TYP_FLOAT, false, 0},
        {"5e-324", CVN_TYP_DOUBLE, true, 5e-324},
        {"0e9", CVN_TYP_DOUBLE, true, 0},
        {"+1.5", CVN_TYP_DOUBLE, true, 1.5},
        {"-0x1.8p1", CVN_TYP_DOUBLE, true, -3},
        {".5", CVN_TYP_DOUBLE, true, 0.5},
        {"+inf", CVN_TYP_FLOAT, true, HUGE_VAL},
        {"-Infinity", CVN_TYP_DOUBLE, true, -HUGE_VAL},
        {"+-1", CVN_TYP_DOUBLE, false, 0},
        {"--1", CVN_TYP_DOUBLE, false, 0},
        {"0xnan", CVN_TYP_DOUBLE, false, 0},
        {"0x", CVN_TYP_DOUBLE, false, 0},
        {"1,5", CVN_TYP_DOUBLE, false, 0},
        {"infinit", CVN_TYP_DOUBLE, false, 0},
    };
    for (const auto& c : cases) {
        cvn_datum_t d;
        std::string text;
        ASSERT_EQ(c.good ? 0 : KELP_EARG, value_parse(&d, &text, c.text, c.typ, "c", nullptr)) << c.text;
        if (c.good) {
            EXPECT_EQ(c.value, c.typ == CVN_TYP_FLOAT ? double{d.f} : d.F) << c.text;
        }
    }
    cvn_datum_t d;
    std::string text;
    ASSERT_EQ(0, value_parse(&d, &text, "-NaN", CVN_TYP_FLOAT, "c", nullptr));
    EXPECT_TRUE(std::isnan(d.f));
}

// A locale whose numbers have a comma for a point: the file that the C library reads for this category.
std::string comma_locale() {
    using support::le32;
    const std::string text(
        ","
        "\0"
        "."
        "\0"
        "\x7f"
        "\0"
        "\0\0"
        "UTF-8"
        "\0",
        14);
    constexpr int32_t HEADSZ = 8 + 6 * 4;
    // The comma, the separator and grouping; both again as characters, aligned; the code set.
    return le32(0x20031114) + le32(6) + le32(HEADSZ) + le32(HEADSZ + 2) + le32(HEADSZ + 4) +
           le32(HEADSZ + 16) + le32(HEADSZ + 20) + le32(HEADSZ + 8) + text + std::string(2, '\0') +
           le32(',') + le32('.');
}

TEST(ClientValue, NumbersAreReadAndWrittenWithAPointInEveryLocale) {
    support::temp_dir_t dir;
    std::filesystem::create_directories(dir / "xx_XX");
    support::write_file(dir / "xx_XX/LC_NUMERIC", comma_locale());
    ASSERT_EQ(0, setenv("LOCPATH", dir.str().c_str(), 1));
    const bool set = setlocale(LC_NUMERIC, "xx_XX") != nullptr;
    char comma[8];
    snprintf(comma, sizeof(comma), "%.1f", 0.5);
    kelp_cond_t cond;
    bound_cond_t bound;
    kelp_error_t err{};
    std::string pushed[2];
    int code = kelp_cond_parse(&cond, "c = 0.5", &err);
    for (int i = 0; i < 2 && code == 0; i++) {
        code = cond_bind(&bound, cond, 0, i ? CVN_TYP_DOUBLE : CVN_TYP_FLOAT, &err);
        if (code == 0) pushed[i] = cond_push(bound, true).at(0).value;
    }
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    ASSERT_TRUE(set);
    ASSERT_STREQ("0,5", comma);  // the locale is one
    EXPECT_EQ(0, code) << err.text;
    EXPECT_EQ("0.5", pushed[0]);
    EXPECT_EQ("0.5", pushed[1]);
}

TEST(ClientError, IsOnePrintableLine) {
    kelp_error_t err{};
    EXPECT_EQ(KELP_EFILE,
              kelp_fail(&err, KELP_EFILE, "try\nthis", "a\tb\n%s", std::string(1000, 'x').c_str()));
    EXPECT_EQ(sizeof(err.text) - 1, strlen(err.text));
    EXPECT_EQ(nullptr, strpbrk(err.text, "\n\t"));
    EXPECT_STREQ("try this", err.hint);
    EXPECT_EQ(KELP_EFILE, kelp_fail(nullptr, KELP_EFILE, nullptr, "x"));
    kelp_said(&err, "400 Bad\x01 Request\r\n");
    EXPECT_STREQ("400 Bad  Request", err.said);
}

}  // namespace
