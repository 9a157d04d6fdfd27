/*
 * Tests how the launcher sets up its control variables at start-up. Each case runs in a child with
 * an environment built for it and a chosen CLEAN marker field, calls init_control_env, and checks
 * the control variables and the clean_requested flag that the child prints as name=value lines.
 * The cases fix which of the KOZ_GLOBAL_* variables and the field win, that inherited KOZ_* values
 * are dropped, and that the flag is decided only once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control.h"
#include "env.h"
#include "test_support.h"

extern char **environ;

namespace {

// Both fields are 32 characters, as FieldAsBuilt checks: the 17-character marker followed by 15
// spaces, or by KOZ_CLEAN=1 and 4 spaces, which is why the expected KOZ_CLEAN value keeps its
// trailing spaces ("1    ").
constexpr char built_field[] = "__ENV_KOZ_CLEAN__               ";
constexpr char clean_one_field[] = "__ENV_KOZ_CLEAN__KOZ_CLEAN=1    ";

// The names whose values each child prints. A name that a case expects but that is missing here
// reads back as an empty string from the map, not "<unset>".
const char *const reported[] = {
    "KOZ_INITIALIZED", "KOZ_SPAWNED",      "KOZ_TEMP",        "KOZ_CLEAN",
    "KOZ_DEBUG",       "KOZ_CACHE",        "KOZ_PROGNAME",    "KOZ_ARGC",
    "KOZ_ARGV_0",      "KOZ_ARGV_1",       "KOZ_GLOBAL_TEMP", "KOZ_GLOBAL_CLEAN",
    "KOZ_GLOBAL_DEBUG",
};

// Initialises a child with exactly `entries` as its environment and `field`
// as its CLEAN marker field, and reports the control variables and flag.
ChildResult initialise(std::vector<std::string> entries, const char *field)
{
    return in_child([&] {
        // Static, so the array that environ points to outlives the lambda; strdup gives each entry
        // writable storage of its own.
        static std::vector<char *> array;
        for (const std::string &entry : entries)
            array.push_back(strdup(entry.c_str()));
        array.push_back(nullptr);
        environ = array.data();
        // The field is overwritten before init_control_env runs, because the cases expect it to be
        // read there.
        std::memcpy(koz_clean_field, field, clean_field_size);
        init_control_env();
        std::string out;
        for (const char *name : reported)
            out += line(name, env_get(name));
        out += line("flag", std::to_string(clean_requested()).c_str());
        return out;
    });
}

} // namespace

TEST(ControlVariables, FieldAsBuilt)
{
    EXPECT_EQ(std::string(koz_clean_field), built_field);
    EXPECT_EQ(std::strlen(koz_clean_field), 32u);
}

TEST(ControlVariables, Initialisation)
{
    const std::string unset = "<unset>";
    struct Case {
        const char *what;
        std::vector<std::string> environment;
        const char *field;
        std::map<std::string, std::string> expected;
    };
    // Each case checks only the names it lists. For example, the third case expects
    // KOZ_GLOBAL_TEMP to override both KOZ_GLOBAL_CLEAN and the field's KOZ_CLEAN=1, giving flag
    // 0, while the globals themselves stay set.
    const std::vector<Case> cases = {
        {"field as built, no globals", {}, built_field,
         {{"KOZ_CLEAN", unset}, {"KOZ_TEMP", unset}, {"flag", "0"}}},
        {"field rewritten to clean", {}, clean_one_field,
         {{"KOZ_CLEAN", "1    "}, {"flag", "1"}}},
        {"global temp wins over global clean and field",
         {"KOZ_GLOBAL_TEMP=/some/dir", "KOZ_GLOBAL_CLEAN=1"}, clean_one_field,
         {{"KOZ_TEMP", "/some/dir"}, {"KOZ_CLEAN", unset}, {"flag", "0"},
          {"KOZ_GLOBAL_CLEAN", "1"}, {"KOZ_GLOBAL_TEMP", "/some/dir"}}},
        {"empty global temp still skips clean", {"KOZ_GLOBAL_TEMP=", "KOZ_GLOBAL_CLEAN=1"},
         clean_one_field, {{"KOZ_TEMP", ""}, {"KOZ_CLEAN", unset}}},
        {"global clean wins over field", {"KOZ_GLOBAL_CLEAN=0"}, clean_one_field,
         {{"KOZ_CLEAN", "0"}, {"flag", "0"}}},
        {"global debug, even empty", {"KOZ_GLOBAL_DEBUG="}, built_field,
         {{"KOZ_DEBUG", ""}, {"KOZ_GLOBAL_DEBUG", ""}}},
        {"inherited values dropped",
         {"KOZ_INITIALIZED=2", "KOZ_SPAWNED=1", "KOZ_TEMP=/old", "KOZ_CLEAN=1", "KOZ_DEBUG=1",
          "KOZ_CACHE=/c", "KOZ_PROGNAME=/old/prog", "KOZ_ARGC=3", "KOZ_ARGV_0=old",
          "KOZ_ARGV_1=kept", "KOZ_TEMP=/duplicate"},
         built_field,
         {{"KOZ_INITIALIZED", "1"}, {"KOZ_SPAWNED", unset}, {"KOZ_TEMP", unset},
          {"KOZ_CLEAN", unset}, {"KOZ_DEBUG", unset}, {"KOZ_CACHE", unset},
          {"KOZ_PROGNAME", unset}, {"KOZ_ARGC", unset}, {"KOZ_ARGV_0", unset},
          {"KOZ_ARGV_1", "kept"}, {"flag", "0"}}},
    };
    for (const Case &c : cases) {
        ChildResult child = initialise(c.environment, c.field);
        ASSERT_TRUE(child.ok) << c.what << ": " << child.err;
        auto seen = lines(child.result);
        EXPECT_EQ(seen["KOZ_INITIALIZED"], "1") << c.what;
        for (const auto &[name, value] : c.expected)
            EXPECT_EQ(seen[name], value) << c.what << ": " << name;
    }
}

TEST(ControlVariables, CleanFlagFromValue)
{
    struct Case {
        const char *value;  // null: unset
        int flag;
    };
    // An empty value, "0" and "0x" must give 0, while "1", "yes" and a lone space give 1; any
    // change to how KOZ_CLEAN is read has to keep these outcomes.
    const Case cases[] = {
        {nullptr, 0}, {"", 0}, {"0", 0}, {"0x", 0}, {"1", 1}, {"yes", 1}, {" ", 1},
    };
    for (const Case &c : cases) {
        ChildResult child = in_child([&] {
            env_unset("KOZ_CLEAN");
            if (c.value)
                env_set("KOZ_CLEAN", c.value);
            return std::to_string(clean_requested());
        });
        ASSERT_TRUE(child.ok) << child.err;
        EXPECT_EQ(child.result, std::to_string(c.flag)) << (c.value ? c.value : "unset");
    }
}

TEST(ControlVariables, CleanFlagIsDecidedOnce)
{
    // The first call decides the flag, so setting KOZ_CLEAN afterwards still gives 0. Code that
    // sets KOZ_CLEAN must therefore do it before anything calls clean_requested.
    ChildResult child = in_child([] {
        env_unset("KOZ_CLEAN");
        int first = clean_requested();
        env_set("KOZ_CLEAN", "1");
        int second = clean_requested();
        return std::to_string(first) + std::to_string(second);
    });
    ASSERT_TRUE(child.ok) << child.err;
    EXPECT_EQ(child.result, "00");
}
