// What the client reads from text: URLs and conditions; and how it words what is wrong.
#include <gtest/gtest.h>

#include <clocale>

#include "clients/cpp/client_int.h"
#include "support.h"

using namespace kelp;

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
         {"",          "a",         "a =",     "= 1",      "a in",     "a in (",      "a in (1",
          "a in (1,)", "a in 1",    "a is",    "a is not", "a is nul", "a is null x", "a isnullx",
          "a = 'x",    "a = 'x' y", "\"a = 1", "a ~ 1",    "a like b", "a = b or c"}) {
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
        {"mode => AIR", "mode = '> AIR'", "> AIR", "no such operator"},
        {"a === 1", "a == '= 1'", "= 1", "no such operator"},
        {"a = !x", "a = \"!x\"", "!x", "no such operator"},
        {"a >< 1", "a > '< 1'", "< 1", "no such operator"},
        {"mode = AIR and qty = 5", "mode = 'AIR and qty = 5'", "AIR and qty = 5", "more than one condition"},
        {"a in (=1)", "a in ('=1')", "=1", "no such operator"},
        {"a in (x and y)", "a in ('x and y')", "x and y", "',' or ')' is missing"},
        {"a = salt or pepper", "a = 'salt or pepper'", "salt or pepper", "needs quotes"},
    };
    for (const auto& c : cases) {
        kelp_cond_t cond;
        kelp_error_t err{};
        EXPECT_EQ(KELP_EARG, kelp_cond_parse(&cond, c.bare, &err)) << c.bare;
        EXPECT_NE(nullptr, strstr(err.text, c.words)) << err.text;
        EXPECT_NE(nullptr, strstr((std::string(err.text) + err.hint).c_str(), "quotes"))
            << err.text << err.hint;
        ASSERT_EQ(0, kelp_cond_parse(&cond, c.quoted, &err)) << c.quoted << err.text;
        EXPECT_EQ(std::vector<std::string>{c.value}, cond.value);
    }
    for (const char* text : {"a = and more", "a = and", "a = x-and-y", "a = brandy", "a = x=1"}) {
        kelp_cond_t cond;
        EXPECT_EQ(0, kelp_cond_parse(&cond, text, nullptr)) << text;
    }
}

const std::vector<kelp_column_t> COLUMNS = {
    {"d", CVN_TYP_DOUBLE}, {"f", CVN_TYP_FLOAT}, {"n", CVN_TYP_INT32}, {"t", CVN_TYP_CSTR}, {"u", 0}};

// What a query of all columns but the last fails with, and its words.
int plan_error(const kelp_query_t& query, kelp_error_t* err) {
    rows::cond_t cond;
    plan_t plan;
    *err = kelp_error_t{};
    if (const int code = query_cond(&cond, query, err)) return code;
    return query_plan(&plan, COLUMNS, {"d", "t"}, false, cond, err);
}

TEST(ClientQuery, SaysWhatIsWrongWithItsConditions) {
    kelp_error_t err;
    kelp_query_t query;
    query.where = {"n > 1 and t = 'x'", "\"d\" <= 5"};
    query.cond = {{"f", CVN_OP_GT, {"1"}}};
    EXPECT_EQ(0, plan_error(query, &err)) << err.text;
    query.where = {"n >"};
    EXPECT_EQ(KELP_EARG, plan_error(query, &err));
    EXPECT_NE(nullptr, strstr(err.text, "condition 'n >': a constant is missing")) << err.text;
    EXPECT_NE('\0', err.hint[0]);
    query.where = {"x > 1"};
    EXPECT_EQ(KELP_EARG, plan_error(query, &err));
    EXPECT_STREQ("there is no column x", err.text);
    EXPECT_NE(nullptr, strstr(err.hint, "d, f, n, t")) << err.hint;
    query.where = {"u > 1"};
    EXPECT_EQ(KELP_EPROTO, plan_error(query, &err));
    EXPECT_NE(nullptr, strstr(err.text, "column u is of an unknown type")) << err.text;
    query.where = {"n = 1.5"};
    EXPECT_EQ(KELP_EARG, plan_error(query, &err));
    EXPECT_STREQ("condition on column n (int32): '1.5' is not a whole number", err.text);
    EXPECT_NE(nullptr, strstr(err.hint, "whole number from")) << err.hint;
    query.where.clear();
    query.cond = {{"n", CVN_OP_EQ, {}}};
    EXPECT_EQ(KELP_EARG, plan_error(query, &err));
    EXPECT_NE(nullptr, strstr(err.text, "column n takes one value")) << err.text;
    query.cond = {{"n", 77, {"1"}}};
    EXPECT_EQ(KELP_EARG, plan_error(query, &err));
    EXPECT_NE(nullptr, strstr(err.text, "no valid operator")) << err.text;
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

TEST(ClientQuery, NumbersAreReadAndWrittenWithAPointInEveryLocale) {
    support::temp_dir_t dir;
    std::filesystem::create_directories(dir / "xx_XX");
    support::write_file(dir / "xx_XX/LC_NUMERIC", comma_locale());
    ASSERT_EQ(0, setenv("LOCPATH", dir.str().c_str(), 1));
    const bool set = setlocale(LC_NUMERIC, "xx_XX") != nullptr;
    char comma[8];
    snprintf(comma, sizeof(comma), "%.1f", 0.5);
    kelp_query_t query;
    query.where = {"d = 0.5", "f = 0.5 and d > 1e-400"};
    kelp_error_t err{};
    rows::cond_t cond;
    plan_t plan;
    std::string body;
    int code = query_cond(&cond, query, &err);
    if (code == 0) code = query_plan(&plan, COLUMNS, {"d"}, false, cond, &err);
    if (code == 0) code = query_request(&body, plan, true, 0, 1, &err);
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    ASSERT_TRUE(set);
    ASSERT_STREQ("0,5", comma);  // the locale is one
    EXPECT_EQ(0, code) << err.text;
    EXPECT_EQ(
        R"({"column": ["d", "f"], "condition": [["d", "==", "0.5"], ["f", "==", "0.5"], ["d", ">", "0"]], )"
        R"("fragment": [0, 1]})",
        body);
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
    kelp_said(&err,
              "a\x1b[2Jb\x7f\xc2\x9b"
              "31m\xe2\x80\xae"
              "cba\x9b\xc3Z\xc3\xbcrich");
    EXPECT_STREQ("a [2Jb  31m cba??Z\xc3\xbcrich", err.said);
    kelp_said(&err, std::string(254, 'x') + "\xc3\xbc");
    EXPECT_EQ(std::string(254, 'x'), err.said) << "no character is cut in two";
    kelp_said(&err, std::string(253, 'x') + "\xc3\xbc");
    EXPECT_EQ(std::string(253, 'x') + "\xc3\xbc", err.said);
}

TEST(ClientError, HoldsNothingOfTheOneBefore) {
    kelp_error_t err{};
    (void)kelp_fail(&err, KELP_EREFUSED, "hint", "first");
    kelp_said(&err, "400 Bad Request");
    err.http_status = 400;
    EXPECT_EQ(KELP_EARG, kelp_fail(&err, KELP_EARG, nullptr, "second"));
    EXPECT_EQ(KELP_EARG, err.code);
    EXPECT_EQ(0, err.http_status);
    EXPECT_STREQ("", err.said);
    EXPECT_STREQ("second", err.text);
    EXPECT_STREQ("", err.hint);
}

}  // namespace
