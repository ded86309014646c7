// The same backup through the data-store switch: into a path store and into
// the dedup server, with the failed backup left uncommitted.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/bounded.h"
#include "common/config.h"
#include "datastore/dedup_test_server.h"
#include "datastore/ds_test_support.h"
#include "media/media.h"
#include "media/media_ds_fixture.h"
#include "media/stor_client.h"

namespace {

using kltest::Bytes;

using kltest::random_bytes;

class StorDs : public kltest::MediaDsFixture {
protected:
    // Reads the saveset back through the switch.
    Bytes read_back(const char* name) {
        BCK_MESSAGE m{};
        m.bIsDS = 1;
        m.OpenMode = KMS_OPEN_READ;
        m.TapeID = 42;
        cm_copy_field(m.SavesetName, name);
        cm_copy_field(m.TapeInfo, "DISK00042");
        EXPECT_EQ(kms_sw_open_saveset(&m), 0) << m.ReplyMsg;
        Bytes out, blk(65536);
        for (int guard = 0; guard < 100000; ++guard) {
            BCK_MESSAGE r{};
            r.bIsDS = 1;
            r.Buffer = blk.data();
            if (kms_sw_read_block(&r) != 0) {
                ADD_FAILURE() << r.ReplyMsg;
                break;
            }
            if (r.DataLength > BL_OFF) out.insert(out.end(), blk.begin() + BL_OFF, blk.begin() + r.DataLength);
            if (r.ReplyCode != 0) break;
        }
        BCK_MESSAGE c{};
        c.bIsDS = 1;
        kms_sw_close_saveset(&c);
        return out;
    }
};

TEST_F(StorDs, PathStoreGetsTheStreamWithoutPaddingAndKeepsItOnAFailedBackup) {
    WriteMedia("DISK_A", "size=-1MB\n");
    DataStoreChannel* c = nullptr;
    ASSERT_EQ(0, DSInitialize(&c, table(), "DISK_A")) << Status();
    Bytes stream = random_bytes(3 * 65472 + 1000, 1);
    stream.back() = 0;  // would be padded with 0xFF on a tape
    std::string reply;
    ASSERT_EQ(kltest::run_stor(&ti, "ps::none:42:DISK00042:64", stream, &reply), 0) << reply;
    EXPECT_NE(reply.find("Total: " + std::to_string(stream.size())), std::string::npos) << reply;
    EXPECT_TRUE(read_back("ps") == stream);
    EXPECT_NE(kltest::read_file(Tmp("ps.dat")).find("SAVESET: ps TAPEID: 42"), std::string::npos);

    // A client reset in the middle of the next backup: the store keeps the first saveset.
    EXPECT_EQ(kltest::run_stor(&ti, "ps::none:42:DISK00042:64", random_bytes(500000, 2), &reply, 200000), -1);
    EXPECT_EQ(reply.rfind("553 STOR Failed.", 0), 0u) << reply;
    EXPECT_TRUE(read_back("ps") == stream);
}

TEST_F(StorDs, DedupServerThroughTheSwitchKeepsTheSavesetOnAFailedBackup) {
    kltest::DedupServerProcess server(Tmp("repo"), Tmp("server.log"));
    DataStoreChannel* c = nullptr;
    ASSERT_EQ(0, DSInitialize(&c, table(), ("127.0.0.1+" + std::to_string(server.port())).c_str())) << Status();
    Bytes stream = random_bytes(1 << 20, 3);
    std::string reply;
    ASSERT_EQ(kltest::run_stor(&ti, "dd::none:42:DISK00042:64", stream, &reply), 0) << reply;
    EXPECT_NE(reply.find(", Dedup: " + std::to_string(stream.size()) + "/"), std::string::npos) << reply;
    EXPECT_TRUE(read_back("dd") == stream);

    // A client reset in the middle of the next backup: the server keeps the first saveset.
    EXPECT_EQ(kltest::run_stor(&ti, "dd::none:42:DISK00042:64", random_bytes(3 << 20, 4), &reply, 1 << 20), -1);
    EXPECT_EQ(reply.rfind("553 STOR Failed.", 0), 0u) << reply;
    EXPECT_TRUE(read_back("dd") == stream);
}

}  // namespace
