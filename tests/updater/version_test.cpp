/*
 * Checks how version strings parse and how two parsed versions rank. The order test walks a table
 * of pairs, parses both sides and compares them in both directions, so a row needs two valid
 * versions with the lower one first. The parse tests run over plain lists of strings, one for
 * input that must parse and one for input that must not.
 */
#include <gtest/gtest.h>

#include "updater/version.h"

namespace norvanta::updater {
namespace {

// Build metadata counts in this order, although semantic versioning ignores it for precedence:
// 1.0.0+2 must rank below 1.0.0+10, compared as numbers.
struct OrderCase {
    const char* name;
    const char* lower;
    const char* higher;
};

// Each row: `lower` ranks strictly below `higher`.
const OrderCase ORDER_CASES[] = {
    {"patch", "2.4.15", "2.4.16"},
    {"minor_beats_patch", "2.4.99", "2.5.0"},
    {"major_beats_minor", "1.99.99", "2.0.0"},
    {"numbers_not_text", "2.4.9", "2.4.10"},
    {"release_above_pre_release", "1.0.0-alpha", "1.0.0"},
    // The chain given as the example of precedence in semantic versioning 2.0.0, item 11.
    {"semver_alpha_alpha1", "1.0.0-alpha", "1.0.0-alpha.1"},
    {"semver_alpha1_alphabeta", "1.0.0-alpha.1", "1.0.0-alpha.beta"},
    {"semver_alphabeta_beta", "1.0.0-alpha.beta", "1.0.0-beta"},
    {"semver_beta_beta2", "1.0.0-beta", "1.0.0-beta.2"},
    {"semver_beta2_beta11", "1.0.0-beta.2", "1.0.0-beta.11"},
    {"semver_beta11_rc1", "1.0.0-beta.11", "1.0.0-rc.1"},
    {"semver_rc1_release", "1.0.0-rc.1", "1.0.0"},
    {"semver_core_chain_1", "1.0.0", "2.0.0"},
    {"semver_core_chain_2", "2.0.0", "2.1.0"},
    {"semver_core_chain_3", "2.1.0", "2.1.1"},
    {"numeric_below_alphanumeric", "1.0.0-1", "1.0.0-a"},
    {"hyphen_is_alphanumeric", "1.0.0-999", "1.0.0--"},
    {"ascii_order_of_text", "1.0.0-Beta", "1.0.0-alpha"},
    {"no_build_below_build", "1.0.0", "1.0.0+1"},
    {"build_numeric", "1.0.0+2", "1.0.0+10"},
    {"build_is_last_tie_break", "1.0.0-rc.1+zzz", "1.0.0-rc.2+aaa"},
    {"big_numbers", "18446744073709551614.0.0", "18446744073709551615.0.0"},
};

TEST(VersionOrder, Table) {
    for (const auto& c : ORDER_CASES) {
        auto lower = parse_semver(c.lower);
        auto higher = parse_semver(c.higher);
        // Stops the whole test at a row that does not parse, because the lines below dereference
        // both results; later rows then go unchecked.
        ASSERT_TRUE(lower && higher) << c.name;
        EXPECT_EQ(compare(*lower, *higher), std::strong_ordering::less) << c.name;
        EXPECT_EQ(compare(*higher, *lower), std::strong_ordering::greater) << c.name;
        EXPECT_EQ(compare(*lower, *lower), std::strong_ordering::equal) << c.name;
    }
}

TEST(VersionParse, AcceptsAndKeepsText) {
    for (const char* text :
         {"0.0.0", "2.4.15", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
          "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3---117B344092BD"}) {
        auto v = parse_semver(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->text(), text);
    }
}

TEST(VersionParse, RejectsMalformed) {
    // The last entry is 2^64, one more than an unsigned 64-bit number holds, so it must fail
    // instead of wrapping to 0; 18446744073709551615 in the order table must still parse.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03",
                             "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a+b", "1.2.3-a_b",
                             " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(parse_semver(text)) << text;
    }
}

}  // namespace
}  // namespace norvanta::updater
