// Per-connection settings: defaults, clamps and the exact-text switches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/test_support.h"
#include "worker/worker.h"

namespace {

// Checks how ini_read_thread_values_from fills one per-connection record from the [VUZA_Thread]
// section of an ini file. It covers the default of each field when the section is empty, the
// clamping of numeric values, the size limits given in GiB, the TRUE switches that need the exact
// text, and the cutting of text fields. Every case goes through read_with, which writes a fresh
// file in a temporary directory. It reads that file into a record prefilled with 0x5a bytes, so a
// field the reader leaves untouched shows as garbage rather than as a lucky zero.
constexpr int64_t GiB = int64_t{1} << 30;

VUZA_THREAD_INFO read_with(const std::string& thread_section) {
    kltest::TempDir dir;
    std::string ini = dir.file("vuza.ini");
    kltest::write_file(ini, "[VUZA_Thread]\n" + thread_section);
    VUZA_THREAD_INFO rec;
    std::memset(&rec, 0x5a, sizeof rec);
    ini_read_thread_values_from(ini.c_str(), &rec);
    return rec;
}

TEST(IniReadThreadValues, DefaultsWhenNothingIsSet) {
    VUZA_THREAD_INFO r = read_with("");
    EXPECT_EQ(r.vuza_bufsize, 64);
    EXPECT_EQ(r.update_throughput, 30);
    EXPECT_EQ(r.inactive_timeout, 300);
    EXPECT_EQ(r.data_timeout, 900);
    EXPECT_STREQ(r.auth_users, "vuza");
    EXPECT_EQ(r.keep_alive, 0);
    EXPECT_EQ(r.vuza_accept, 0);
    EXPECT_STREQ(r.vuza_id, "");
    EXPECT_STREQ(r.vuza_user, "SYSTEM");
    // 255 * GiB is 273804165120, beyond the int range, which is why GiB is an int64_t.
    EXPECT_EQ(r.max_object_size, 255 * GiB);
    EXPECT_EQ(r.min_free, GiB);
}

struct IntCase {
    const char* line;
    // A pointer to an int member lets one table check different fields; each case reads it back
    // through r.*(c.field).
    int VUZA_THREAD_INFO::*field;
    int want;
};

TEST(IniReadThreadValues, ClampsAndConversions) {
    // Below-minimum values are raised (INACTIVE_TIMEOUT 5 gives 10) and above-maximum values
    // lowered; text after the digits is ignored ("60s" gives 60). DATA_TIMEOUT keeps -1 but raises
    // 0 and 9 to 10. An out-of-range VUZA_BUFSIZE (600, 0, -8) falls back to 64 instead of being
    // clamped. Only upper-case TRUE switches on, even with a trailing blank.
    const IntCase cases[] = {
        {"INACTIVE_TIMEOUT=5", &VUZA_THREAD_INFO::inactive_timeout, 10},
        {"INACTIVE_TIMEOUT=7201", &VUZA_THREAD_INFO::inactive_timeout, 7200},
        {"INACTIVE_TIMEOUT=60s", &VUZA_THREAD_INFO::inactive_timeout, 60},
        {"UPDATE_THROUGHPUT=1000", &VUZA_THREAD_INFO::update_throughput, 900},
        {"UPDATE_THROUGHPUT=1", &VUZA_THREAD_INFO::update_throughput, 2},
        {"DATA_TIMEOUT=-1", &VUZA_THREAD_INFO::data_timeout, -1},
        {"DATA_TIMEOUT=0", &VUZA_THREAD_INFO::data_timeout, 10},
        {"DATA_TIMEOUT=9", &VUZA_THREAD_INFO::data_timeout, 10},
        {"DATA_TIMEOUT=70000", &VUZA_THREAD_INFO::data_timeout, 65535},
        {"VUZA_BUFSIZE=600", &VUZA_THREAD_INFO::vuza_bufsize, 64},
        {"VUZA_BUFSIZE=0", &VUZA_THREAD_INFO::vuza_bufsize, 64},
        {"VUZA_BUFSIZE=-8", &VUZA_THREAD_INFO::vuza_bufsize, 64},
        {"VUZA_BUFSIZE=512", &VUZA_THREAD_INFO::vuza_bufsize, 512},
        {"KEEP_ALIVE=TRUE", &VUZA_THREAD_INFO::keep_alive, 1},
        {"KEEP_ALIVE=true", &VUZA_THREAD_INFO::keep_alive, 0},
        {"KEEP_ALIVE=TRUE ", &VUZA_THREAD_INFO::keep_alive, 1},
        {"VUZA_ACCEPT=TRUE", &VUZA_THREAD_INFO::vuza_accept, 1},
        {"VUZA_ACCEPT=1", &VUZA_THREAD_INFO::vuza_accept, 0},
    };
    for (const auto& c : cases) {
        VUZA_THREAD_INFO r = read_with(std::string(c.line) + "\n");
        EXPECT_EQ(r.*(c.field), c.want) << c.line;
    }
}

TEST(IniReadThreadValues, SizeLimitsInGiB) {
    // MAX_OBJECT_SIZE 0 stays 0, any negative becomes -1 and an overflowing number saturates to
    // INT64_MAX. MIN_FREE of 0 or below keeps the 1 GiB default, and setting only one key leaves
    // the other at its default.
    const struct {
        const char* line;
        int64_t max_object, min_free;
    } cases[] = {
        {"MAX_OBJECT_SIZE=0", 0, GiB},       {"MAX_OBJECT_SIZE=-5", -1, GiB},
        {"MAX_OBJECT_SIZE=2", 2 * GiB, GiB}, {"MAX_OBJECT_SIZE=99999999999999999999", INT64_MAX, GiB},
        {"MIN_FREE=0", 255 * GiB, GiB},      {"MIN_FREE=-3", 255 * GiB, GiB},
        {"MIN_FREE=4", 255 * GiB, 4 * GiB},
    };
    for (const auto& c : cases) {
        VUZA_THREAD_INFO r = read_with(std::string(c.line) + "\n");
        EXPECT_EQ(r.max_object_size, c.max_object) << c.line;
        EXPECT_EQ(r.min_free, c.min_free) << c.line;
    }
}

TEST(IniReadThreadValues, TextFieldsAreCut) {
    // VUZA_USER keeps six characters ("ADMINISTRATOR" gives "ADMINI") and VUZA_ID keeps 63 of the
    // 100.
    VUZA_THREAD_INFO r = read_with("VUZA_USER=ADMINISTRATOR\nVUZA_ID=" + std::string(100, 'i') + "\n");
    EXPECT_STREQ(r.vuza_user, "ADMINI");
    EXPECT_EQ(std::strlen(r.vuza_id), 63u);
}

}  // namespace
