// RETR through the data-store switch: savesets stored by STOR into a path
// store and into the dedup server come back whole and in ranges.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "common/bounded.h"
#include "common/config.h"
#include "datastore/dedup_test_server.h"
#include "datastore/ds_test_support.h"
#include "media/media.h"
#include "media/media_ds_fixture.h"
#include "media/restore.h"
#include "media/stor_client.h"

namespace {

using kltest::Bytes;

using kltest::random_bytes;

class RetrDs : public kltest::MediaDsFixture {
protected:
    // RETR over socket pairs while a thread drains the data connection.
    int retr(const std::string& args, std::string* got, std::string* reply) {
        int ctl[2], dat[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ctl), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, dat), 0);
        VUZA_THREAD_INFO rti = ti;
        rti.control_socket = ctl[0];
        rti.data_socket = dat[0];
        std::string received;
        std::thread reader([&] {
            char buf[65536];
            for (ssize_t n; (n = read(dat[1], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
        });
        char text[16384] = "";
        const int r = vuza_kms_retr_i(&rti, args.c_str(), text, sizeof text);
        shutdown(dat[0], SHUT_WR);
        reader.join();
        for (int fd : {ctl[0], ctl[1], dat[0], dat[1]}) close(fd);
        *got = received;
        *reply = text;
        return r;
    }
    static std::string slice(const Bytes& b, size_t off, size_t len) {
        return std::string(reinterpret_cast<const char*>(b.data()) + off, len);
    }
};

TEST_F(RetrDs, PathStoreWholeAndRange) {
    WriteMedia("DISK_A", "size=-1MB\n");
    DataStoreChannel* c = nullptr;
    ASSERT_EQ(0, DSInitialize(&c, table(), "DISK_A")) << Status();
    Bytes stream = random_bytes(5 * 65472 + 1000, 7);
    stream.back() = 0;  // a zero last byte is data here, not fill
    std::string reply, got;
    ASSERT_EQ(kltest::run_stor(&ti, "ps::none:42:DISK00042:64", stream, &reply), 0) << reply;
    ASSERT_EQ(retr("ps:0:f:DISK00042:0:none::0", &got, &reply), 0) << reply;
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == slice(stream, 0, stream.size()));
    // a range over two block borders, positioned by a seek
    ASSERT_EQ(retr("ps:200000:f:DISK00042:0:none::70000", &got, &reply), 0) << reply;
    EXPECT_TRUE(got == slice(stream, 200000, 70000)) << got.size();
    // The store names a saveset after its format (".data" for all but
    // plain); each restore takes the name from its own arguments, whatever
    // the transfer before it was (as in a later session).
    Bytes plain = random_bytes(70000, 8);
    ASSERT_EQ(kltest::run_stor(&ti, "pl::plain:42:DISK00042:64", plain, &reply), 0) << reply;
    ASSERT_EQ(retr("ps:0:f:DISK00042:0:none::0", &got, &reply), 0) << reply;
    EXPECT_TRUE(got == slice(stream, 0, stream.size()));
    ASSERT_EQ(retr("pl:0:f:DISK00042:0:plain::0", &got, &reply), 0) << reply;
    EXPECT_TRUE(got == slice(plain, 0, plain.size()));
    // a missing saveset: the store's reply, nothing sent
    EXPECT_EQ(retr("nothere:0:f:DISK00042:0:none::0", &got, &reply), -1);
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(got, "");
}

TEST_F(RetrDs, DedupServerWhole) {
    kltest::DedupServerProcess server(Tmp("repo"), Tmp("server.log"));
    DataStoreChannel* c = nullptr;
    ASSERT_EQ(0, DSInitialize(&c, table(), ("127.0.0.1+" + std::to_string(server.port())).c_str())) << Status();
    Bytes stream = random_bytes((1 << 20) + 333, 9);
    std::string reply, got;
    ASSERT_EQ(kltest::run_stor(&ti, "dd::none:42:DISK00042:64", stream, &reply), 0) << reply;
    ASSERT_EQ(retr("dd:0:f:DISK00042:0:none::0", &got, &reply), 0) << reply;
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == slice(stream, 0, stream.size()));
}

}  // namespace
