/*
 * Tests the environment helpers directly against environ. Each case installs a known array in a
 * child, runs a body that prints what it finds as name=value lines, and the parent compares them.
 * The cases fix whole-name, case-sensitive matching, the index reported, how a leading '=' in a
 * value is taken, reuse of an entry's room, copying of the array when a first new name is added,
 * and removal of every duplicate.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "env.h"
#include "test_support.h"

extern char **environ;

namespace {

// Every case runs in a child of its own with a known environment, so that
// the array-owned state starts fresh and nothing leaks between cases.
ChildResult with_environment(std::initializer_list<const char *> entries,
                             const std::function<std::string()> &body)
{
    std::vector<const char *> list(entries);
    return in_child([&] {
        // Static, so environ stays valid after the lambda returns. strdup makes each entry
        // writable, which the in-place replacement test relies on.
        static std::vector<char *> array;
        for (const char *entry : list)
            array.push_back(strdup(entry));
        array.push_back(nullptr);
        environ = array.data();
        return body();
    });
}

} // namespace

TEST(Environment, LookupMatchesWholeNamesOnly)
{
    // KOZ_TEMPX comes first so that a prefix match would return "wrong". The expected index 1 is
    // the position of the matching entry in environ.
    auto child = with_environment({"KOZ_TEMPX=wrong", "KOZ_TEMP=right", "other=1"}, [] {
        int index = -1;
        std::string out;
        out += line("bare", env_lookup("KOZ_TEMP", &index));
        out += line("index", std::to_string(index).c_str());
        // A name given with "=..." is expected to be cut at the '=', and a null name to find
        // nothing.
        out += line("with_value", env_get("KOZ_TEMP=anything"));
        out += line("lower", env_get("koz_temp"));
        out += line("prefix", env_get("KOZ_TEM"));
        out += line("null", env_get(nullptr));
        return out;
    });
    ASSERT_TRUE(child.ok) << child.err;
    auto seen = lines(child.result);
    EXPECT_EQ(seen["bare"], "right");
    EXPECT_EQ(seen["index"], "1");
    EXPECT_EQ(seen["with_value"], "right");
    // Names compare as the platform compares them: case-sensitively.
    EXPECT_EQ(seen["lower"], "<unset>");
    EXPECT_EQ(seen["prefix"], "<unset>");
    EXPECT_EQ(seen["null"], "<unset>");
}

TEST(Environment, LookupWithoutArray)
{
    auto child = in_child([] {
        // With no array at all, a lookup is expected to report the name as unset rather than read
        // through a null pointer.
        environ = nullptr;
        return line("value", env_get("PATH"));
    });
    ASSERT_TRUE(child.ok) << child.err;
    EXPECT_EQ(lines(child.result)["value"], "<unset>");
}

TEST(Environment, SetStoresValues)
{
    struct Case {
        const char *given;
        const char *stored;
        bool raw;
    };
    // env_set drops one leading '=' from the value ("==two" stores "=two"), while env_set_raw
    // stores the value as given. Every case replaces the longer "old value here", and getenv must
    // see the same result.
    const Case cases[] = {
        {"plain", "plain", false},
        {"", "", false},
        {"=one", "one", false},
        {"==two", "=two", false},
        {"=kept", "=kept", true},
        {"", "", true},
    };
    for (const Case &c : cases) {
        auto child = with_environment({"A=1", "KOZ_X=old value here"}, [&] {
            int rc = c.raw ? env_set_raw("KOZ_X", c.given) : env_set("KOZ_X", c.given);
            return line("rc", std::to_string(rc).c_str()) + line("value", env_get("KOZ_X")) +
                   line("getenv", std::getenv("KOZ_X"));
        });
        ASSERT_TRUE(child.ok) << child.err;
        auto seen = lines(child.result);
        EXPECT_EQ(seen["rc"], "0") << c.given;
        EXPECT_EQ(seen["value"], c.stored) << c.given;
        // The C library reads the same array.
        EXPECT_EQ(seen["getenv"], c.stored) << c.given;
    }
}

TEST(Environment, ReplacementKeepsPositionAndReusesRoom)
{
    // "two" fits in the room that "four" took, so the entry is expected to keep its address. "much
    // longer value" does not fit, so it gets new storage but stays at index 1, with B=2 and the
    // terminating null still after it.
    auto child = with_environment({"A=1", "KOZ_X=four", "B=2"}, [] {
        char *before = env_get("KOZ_X");
        env_set("KOZ_X", "two");
        char *same_size = env_get("KOZ_X");
        env_set("KOZ_X", "much longer value");
        int index = -1;
        char *longer = env_lookup("KOZ_X", &index);
        return line("reused", same_size == before ? "yes" : "no") +
               line("moved", longer != before ? "yes" : "no") +
               line("index", std::to_string(index).c_str()) + line("value", longer) +
               line("last", environ[2]) + line("end", environ[3]);
    });
    ASSERT_TRUE(child.ok) << child.err;
    auto seen = lines(child.result);
    EXPECT_EQ(seen["reused"], "yes");
    EXPECT_EQ(seen["moved"], "yes");
    EXPECT_EQ(seen["index"], "1");
    EXPECT_EQ(seen["value"], "much longer value");
    EXPECT_EQ(seen["last"], "B=2");
    EXPECT_EQ(seen["end"], "<unset>");
}

TEST(Environment, FirstNewVariableCopiesTheArray)
{
    // Adding C must install a new array in environ and leave the starting array unchanged, still
    // ending right after B=2. D is then expected to follow C.
    auto child = with_environment({"A=1", "B=2"}, [] {
        char **original = environ;
        env_set("C", "3");
        char **first_copy = environ;
        env_set("D", "4");
        std::string out;
        out += line("copied", first_copy != original ? "yes" : "no");
        out += line("original_end", original[2]);
        out += line("appended", environ[2]);
        out += line("appended2", environ[3]);
        out += line("end", environ[4]);
        return out;
    });
    ASSERT_TRUE(child.ok) << child.err;
    auto seen = lines(child.result);
    EXPECT_EQ(seen["copied"], "yes");
    // The array the process started with is left as it was.
    EXPECT_EQ(seen["original_end"], "<unset>");
    EXPECT_EQ(seen["appended"], "C=3");
    EXPECT_EQ(seen["appended2"], "D=4");
    EXPECT_EQ(seen["end"], "<unset>");
}

TEST(Environment, UnsetRemovesEveryOccurrence)
{
    // Both KOZ_X entries must go while KOZ_XY stays, the "=ignored" part of the name is
    // disregarded, and the remaining entries keep their order.
    auto child = with_environment({"KOZ_X=1", "A=1", "KOZ_X=2", "KOZ_XY=3"}, [] {
        env_unset("KOZ_X=ignored");
        std::string out;
        for (int i = 0; environ[i]; ++i)
            out += line("entry" + std::to_string(i), environ[i]);
        return out;
    });
    ASSERT_TRUE(child.ok) << child.err;
    EXPECT_EQ(child.result, "entry0=A=1\nentry1=KOZ_XY=3\n");
}
