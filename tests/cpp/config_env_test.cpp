// ${VAR} / ${VAR:-default} references in string values of kelto.toml.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include <toml++/toml.h>

#include "config/config.hpp"
#include "support/fake_env.hpp"
#include "config/env_substitution.hpp"

namespace kelto {
namespace {

using test::fake_env;

std::string not_set(const std::string& name) {
    return "config references ${" + name + "} but " + name + " is not set in the environment (use ${" + name +
           ":-default} to supply a fallback)";
}

TEST(ConfigEnvTest, StringSubstitutionTable) {
    const auto env = fake_env({{"HOME", "/home/u"}, {"EMPTY", ""}, {"X", "x"}, {"REF", "${X}"}, {"ODD", "$1}{"}});
    struct Row { std::string in; bool ok; std::string out; };
    const Row rows[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"${HOME}", true, "/home/u"},
        {"${ HOME }", true, "/home/u"},             // the name is trimmed
        {"${EMPTY:-x}", true, ""},                  // set but empty wins over the default
        {"${UNSET:-x}", true, "x"},
        {"${UNSET:-}", true, ""},
        {"${UNSET:-b:-c}", true, "b:-c"},           // split at the first ":-"
        {"${UNSET:-{x}}", true, "{x}"},             // first "}" ends it, the second is copied
        {"${ UNSET :- d }", true, " d "},           // the default is used as written
        {"${X:- d }", true, "x"},
        {"a ${X} b ${HOME}c", true, "a x b /home/uc"},
        {"${:-d}", true, "d"},
        {"${REF}", true, "${X}"},                   // inserted text is never scanned again
        {"${ODD}${X}", true, "$1}{x"},
        {"${UNSET:-${REF}}", true, "${REF}"},       // references do not nest
        {"$X }{ $ {X}", true, "$X }{ $ {X}"},       // no reference, nothing to do
        {"${UNSET}", false, not_set("UNSET")},
        {"${ UNSET }", false, not_set("UNSET")},
        {"${}", false, not_set("")},
        {"${X}${UNSET}", false, not_set("UNSET")},
        {"abc ${X", false, "unterminated `${` in config value: abc ${X"},
        {"${X} ${Y", false, "unterminated `${` in config value: ${X} ${Y"},  // the value as written
        {"${UNSET} ${Y", false, not_set("UNSET")},                         // left to right
    };
    for (const auto& r : rows) {
        auto got = substitute_string(r.in, env);
        if (r.ok) {
            ASSERT_TRUE(got) << r.in << ": " << got.error().message();
            EXPECT_EQ(*got, r.out) << r.in;
        } else {
            ASSERT_FALSE(got) << r.in;
            EXPECT_EQ(got.error().kind(), Error::Kind::Config);
            EXPECT_EQ(got.error().message(), r.out) << r.in;
        }
    }
}

TEST(ConfigEnvTest, WalksArraysAndTablesButNeverKeys) {
    auto doc = toml::parse(R"(
"${X}" = "${X}"
n = 5
when = 1979-05-27
nested = [["${X}", 1], [], ["${HOME}", ["deep ${X}"]]]
inline = [{ a = "${X}" }, { "${HOME}" = { b = "${HOME}" } }]
[t."${X}"]
v = "${X}!"
)");
    ASSERT_TRUE(substitute_env(doc, fake_env({{"X", "x"}, {"HOME", "/h"}})));
    EXPECT_EQ(doc["${X}"].value<std::string>(), "x");
    EXPECT_EQ(doc["n"].value<std::int64_t>(), 5);
    EXPECT_TRUE(doc["when"].is_date());
    EXPECT_EQ(doc["nested"][0][0].value<std::string>(), "x");
    EXPECT_EQ(doc["nested"][0][1].value<std::int64_t>(), 1);
    EXPECT_EQ(doc["nested"][2][0].value<std::string>(), "/h");
    EXPECT_EQ(doc["nested"][2][1][0].value<std::string>(), "deep x");
    EXPECT_EQ(doc["inline"][0]["a"].value<std::string>(), "x");
    EXPECT_EQ(doc["inline"][1]["${HOME}"]["b"].value<std::string>(), "/h");
    EXPECT_EQ(doc["t"]["${X}"]["v"].value<std::string>(), "x!");
}

TEST(ConfigEnvTest, FirstFailureFollowsKeyOrderThenArrayOrder) {
    const auto env = fake_env({});
    struct Row { const char* doc; const char* unset; };
    const Row rows[] = {
        // Tables go in ascending byte order of their keys, not file order.
        {"[zeta]\nv = \"${Z}\"\n[alpha]\nv = \"${A}\"\n", "A"},
        {"b = \"${B}\"\nB = \"${UPPER}\"\n", "UPPER"},  // 'B' sorts before 'b'
        {"a = [\"${FIRST}\", \"${SECOND}\"]\n", "FIRST"},
        {"a = [[{ k = \"${INNER}\" }], \"${OUTER}\"]\n", "INNER"},  // depth first
    };
    for (const auto& r : rows) {
        auto doc = toml::parse(r.doc);
        auto st = substitute_env(doc, env);
        ASSERT_FALSE(st) << r.doc;
        EXPECT_EQ(st.error().message(), not_set(r.unset)) << r.doc;
    }
}

// Against the real process environment: names that getenv would misread and
// values that are not text count as unset.
class ConfigProcessEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KELTO_TEST_CONFIG_A", "B=leak", 1);
        ::setenv("KELTO_TEST_CONFIG_EMPTY", "", 1);
        ::setenv("KELTO_TEST_CONFIG_BAD", "\xff\xfe", 1);
    }
    void TearDown() override {
        ::unsetenv("KELTO_TEST_CONFIG_A");
        ::unsetenv("KELTO_TEST_CONFIG_EMPTY");
        ::unsetenv("KELTO_TEST_CONFIG_BAD");
    }
    static std::string namespace_of(const std::string& value) {
        auto cfg = Config::from_toml("[kelto]\nnamespace = \"" + value + "\"\n");
        return cfg ? cfg->namespace_name : "error: " + cfg.error().message();
    }
};

TEST_F(ConfigProcessEnvTest, OddNamesAndValuesCountAsUnset) {
    EXPECT_EQ(namespace_of("${KELTO_TEST_CONFIG_A}"), "B=leak");
    EXPECT_EQ(namespace_of("${KELTO_TEST_CONFIG_EMPTY:-d}"), "");
    // getenv("KELTO_TEST_CONFIG_A=B") would answer "leak" from the variable above.
    EXPECT_EQ(namespace_of("${KELTO_TEST_CONFIG_A=B:-safe}"), "safe");
    // A NUL in the name would otherwise cut it to KELTO_TEST_CONFIG_A.
    EXPECT_EQ(namespace_of("${KELTO_TEST_CONFIG_A\\u0000x:-safe}"), "safe");
    EXPECT_EQ(namespace_of("${KELTO_TEST_CONFIG_BAD:-d}"), "d");
    EXPECT_EQ(namespace_of("${KELTO_TEST_CONFIG_BAD}"), "error: " + not_set("KELTO_TEST_CONFIG_BAD"));
}

}  // namespace
}  // namespace kelto
