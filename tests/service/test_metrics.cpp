// The metrics exposition of the shared table and the service block counters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "common/common.h"
#include "common/vuza_progress.h"
#include "common/vuza_stats.h"
#include "service/metrics.h"

namespace {

// Segment 0 of a table in ordinary memory, zeroed like a new segment.
class FakeTable {
public:
    explicit FakeTable(int slots) : mem_(new char[VUZA_SEGMENT0_SIZE]()) {
        table.views[0] = mem_.get();
        table.slots = slots;
    }
    VUZA_SHARED_HEADER* hdr() { return static_cast<VUZA_SHARED_HEADER*>(table.views[0]); }
    VUZA_THREAD_INFO* slot(int n) { return vuza_record(table.views[0], n); }
    MetricsTable table;

private:
    std::unique_ptr<char[]> mem_;
};

// Every line is a comment or a valid sample; returns the value of `key`
// ("name" or "name{labels}"), or -1 when absent.
double value_of(const std::string& text, const std::string& key) {
    static const std::regex sample(R"(^[a-z_]+(\{([a-z_]+="([^"\\]|\\.)*",?)+\})? -?[0-9]+(\.[0-9]+)?$)");
    std::istringstream in(text);
    double found = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
        EXPECT_TRUE(std::regex_match(line, sample)) << "bad line: " << line;
        size_t blank = line.rfind(' ');
        if (line.substr(0, blank) == key) found = std::stod(line.substr(blank + 1));
    }
    return found;
}

TEST(MetricsParseAddress, Cases) {
    struct Case {
        const char* text;
        const char* host;  // null: refused
        int port;
    } cases[] = {
        {"127.0.0.1:9465", "127.0.0.1", 9465},
        {"[::1]:9465", "::1", 9465},
        {"0.0.0.0:65535", "0.0.0.0", 65535},
        {"localhost:1", "localhost", 1},
        {"", nullptr, 0},
        {":9465", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:123456", nullptr, 0},
        {"127.0.0.1:94x5", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"::1:9465", nullptr, 0},
        {"[::1]9465", nullptr, 0},
        {"[::1", nullptr, 0},
        {"[]:9465", nullptr, 0},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = 0;
        char err[256] = "";
        int ok = metrics_parse_address(c.text, &host, &port, err, sizeof err);
        EXPECT_EQ(ok, c.host ? 1 : 0) << c.text;
        if (c.host && ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
        if (!c.host) {
            EXPECT_NE(std::strstr(err, "MetricsAddress"), nullptr) << c.text;
        }
    }
}

TEST(MetricsRender, SessionsByStateCountersAndHostileFields) {
    FakeTable t(5);
    t.slot(0)->pid = -1;  // taken by the master, worker not yet known
    VUZA_THREAD_INFO* login = t.slot(1);
    login->pid = 101;
    cm_copy_field(login->command, "USER");
    // A field filled to its end without a terminator, of quotes and
    // backslashes and bytes that are no text.
    for (size_t i = 0; i < sizeof login->user; ++i) login->user[i] = "\"\\\n\xff"[i % 4];
    std::memset(login->client_ip, 'x', sizeof login->client_ip);
    VUZA_THREAD_INFO* stor = t.slot(2);
    stor->pid = 102;
    stor->logged_in = 1;
    cm_copy_field(stor->command, "STOR");
    cm_copy_field(stor->user, "backup");
    cm_copy_field(stor->client_ip, "10.0.0.7");
    stor->bytes_moved = 123456;
    // The worker's own figures: 10 s in, 6 s of them waiting on the network.
    VUZA_PROGRESS* progress = vuza_progress(stor);
    progress->start_ms = vuza_progress_now_ns() / 1000000 - 10000;
    progress->net_wait_ns = 6000000000ull;
    progress->store_wait_ns = 1000000000ull;
    VUZA_THREAD_INFO* idle = t.slot(4);
    idle->pid = 104;
    idle->logged_in = 1;
    cm_copy_field(idle->command, "STOR_END");

    vuza_stats_started(t.hdr(), "STOR");
    vuza_stats_started(t.hdr(), "STOR");
    vuza_stats_ended(t.hdr(), "STOR", 0, 5000);
    vuza_stats_started(t.hdr(), "RETR");
    vuza_stats_ended(t.hdr(), "RETR", -1, 777);
    vuza_stats_started(t.hdr(), "LIST");  // not a saveset transfer: not counted

    MetricsRates rates;
    std::string text = metrics_render(t.table, &rates, 100.0);
    EXPECT_EQ(value_of(text, "kl_stp_slots"), 5);
    EXPECT_EQ(value_of(text, R"(kl_stp_sessions{state="starting"})"), 1);
    EXPECT_EQ(value_of(text, R"(kl_stp_sessions{state="login"})"), 1);
    EXPECT_EQ(value_of(text, R"(kl_stp_sessions{state="stor"})"), 1);
    EXPECT_EQ(value_of(text, R"(kl_stp_sessions{state="idle"})"), 1);
    EXPECT_EQ(value_of(text, R"(kl_stp_sessions{state="retr"})"), 0);
    EXPECT_EQ(value_of(text, R"(kl_stp_transfers_started_total{command="STOR"})"), 2);
    EXPECT_EQ(value_of(text, R"(kl_stp_transfers_succeeded_total{command="STOR"})"), 1);
    EXPECT_EQ(value_of(text, R"(kl_stp_transfers_failed_total{command="RETR"})"), 1);
    EXPECT_EQ(value_of(text, R"(kl_stp_transfers_succeeded_total{command="RETR"})"), 0);
    EXPECT_EQ(value_of(text, "kl_stp_bytes_stored_total"), 5000);
    EXPECT_EQ(value_of(text, "kl_stp_bytes_restored_total"), 0);  // a failed RETR restored nothing
    EXPECT_EQ(
        value_of(text, R"(kl_stp_session_bytes{slot="2",pid="102",user="backup",client="10.0.0.7",command="STOR"})"),
        123456);
    const std::string stor_labels = R"(slot="2",pid="102",user="backup",client="10.0.0.7",command="STOR")";
    EXPECT_NEAR(value_of(text, "kl_stp_session_wait_ratio{" + stor_labels + R"(,on="network"})"), 0.6, 0.011);
    EXPECT_NEAR(value_of(text, "kl_stp_session_wait_ratio{" + stor_labels + R"(,on="storage"})"), 0.1, 0.011);
    EXPECT_NEAR(value_of(text, "kl_stp_session_recent_rate_bytes_per_second{" + stor_labels + "}"), 12346, 100);
    // The hostile label is escaped, cut to 128 bytes and stays on its line.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(slot="1",pid="101",user="((?:[^"\\\n]|\\.)*)\")")));
    EXPECT_EQ(m[1].str().substr(0, 6), R"(\"\\??)");
    EXPECT_EQ(m[1].str().size(), 128u / 4 * 6);  // per 4 bytes: \" \\ ? ?
    EXPECT_NE(text.find(std::string("client=\"") + std::string(52, 'x') + "\""), std::string::npos);
}

TEST(MetricsRender, FreeSlotsAndRecordsBeyondTheMappedSegmentsAreSkipped) {
    FakeTable t(3000);  // segments 1 and 2 are not mapped here
    t.slot(7)->pid = 99;
    std::string text = metrics_render(t.table, nullptr, 0);
    EXPECT_EQ(value_of(text, R"(kl_stp_sessions{state="login"})"), 1);
    EXPECT_EQ(text.find("slot=\"0\""), std::string::npos);
}

TEST(MetricsRates, MeasuredBetweenReadsHalfASecondApart) {
    MetricsRates r;
    struct Step {
        int slot, pid;
        int64_t bytes;
        double now, want;
        const char* what;
    } steps[] = {
        {1, 10, 0, 0.0, 0, "first sight"},
        {1, 10, 1000, 1.0, 1000, "1000 bytes in a second"},
        {1, 10, 5000, 1.2, 1000, "a read within half a second repeats the last rate"},
        {1, 10, 5000, 3.0, 2000, "4000 bytes over 2 seconds"},
        {1, 10, 600, 4.0, 600, "a new transfer counts from 0"},
        {1, 11, 9000, 5.0, 0, "another worker in the slot starts afresh"},
        {2, 20, 50, 5.0, 0, "slots are apart"},
    };
    for (const Step& s : steps) EXPECT_DOUBLE_EQ(r.update(s.slot, s.pid, s.bytes, s.now), s.want) << s.what;
    r.sweep({{2, 20}});
    EXPECT_EQ(r.update(1, 11, 9500, 6.0), 0) << "forgotten by the sweep";
}

TEST(VuzaStats, OwnerDescription) {
    FakeTable t(1);
    char out[512];
    vuza_describe_owner(t.hdr(), out, sizeof out);
    EXPECT_STREQ(out, "state directory unknown, port 0, pid 0");
    t.hdr()->listen_port = 5021;
    t.hdr()->service_pid = 42;
    cm_strlcpy(vuza_owner_config(t.hdr()), "/var/lib/kl-stp/vuza.ini", VUZA_OWNER_CONFIG_SIZE);
    vuza_describe_owner(t.hdr(), out, sizeof out);
    EXPECT_STREQ(out, "state directory /var/lib/kl-stp, port 5021, pid 42");
    // Unterminated: read within the field, never beyond into the counters.
    std::memset(vuza_owner_config(t.hdr()), 'a', VUZA_OWNER_CONFIG_SIZE);
    vuza_stats(t.hdr())->started[0] = 0x4242424242424242ull;
    vuza_describe_owner(t.hdr(), out, sizeof out);
    EXPECT_EQ(std::string(out).find('B'), std::string::npos);
}

}  // namespace
