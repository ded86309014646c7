// Savesets through the DS_* operations and the block adapter: the path store
// (layouts, info file, reuse, size check, one writer, failed writes), the
// dedup store server and the directory object store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sysutil.h"
#include "datastore/dedup_test_server.h"
#include "datastore/ds_test_support.h"
#include "objectstoreclient/osclt.h"

using kltest::read_file;
using ::testing::HasSubstr;

namespace {

// Full size of one adapter block. The block_ buffer has this size and the open reports it as
// BlockSize. Seek byte counts are in units of it, while each block carries at most DS_BLOCK_DATA
// payload bytes starting at BL_OFF.
constexpr size_t kBlock = 65536;

// Deterministic for a seed, so a test can tell one saveset's contents from another's. Each 32-bit
// draw is shifted right by 13 and the cast keeps the low byte of what remains.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng() >> 13);
    return s;
}

// Compares saveset contents without printing megabytes of bytes.
::testing::AssertionResult Same(const std::string& want, const std::string& got) {
    if (want == got) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    return ::testing::AssertionFailure() << "sizes " << want.size() << "/" << got.size() << ", first difference at "
                                         << i;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Every test uses the one handle behind DS_Block_Handle together with the one msg_. The handle is
// put back to a fresh state before and after each test.
class DsSavesetTest : public kltest::DsFixture {
protected:
    // A saveset left open by an earlier test is aborted and its stream closed before DS_InitHandle
    // runs. The stream is closed while the handle still points to it.
    void SetUp() override {
        DsFixture::SetUp();
        // Zero-filled block reused for every read and write. Only the payload bytes from BL_OFF
        // onward change between calls.
        block_.assign(kBlock, 0);
        SavesetHandle* h = DS_Block_Handle();
        DS_Abort_Saveset(h);
        if (h->pDataFile) fclose(h->pDataFile);
        DS_InitHandle(h);
    }
    void TearDown() override {
        SavesetHandle* h = DS_Block_Handle();
        DS_Abort_Saveset(h);
        if (h->pDataFile) fclose(h->pDataFile);
        DS_InitHandle(h);
        DsFixture::TearDown();
    }

    // Writes the device's media settings and then initialises a channel for it. The default
    // "size=-1MB" is a reserve; a larger negative size makes an open refuse for lack of space.
    void Select(const std::string& device, const std::string& lines = "size=-1MB\n") {
        WriteMedia(device, lines);
        DataStoreChannel* c = nullptr;
        ASSERT_EQ(0, DSInitialize(&c, table(), device.c_str())) << Status();
    }

    // The command layer's part: the format fields, then the open request.
    uint32_t Open(const std::string& name, uint32_t mode, const std::string& label, double media_id = 42,
                  int info_file = 1) {
        // Fills the fields the command layer would set before an open. With info_file 0 the format
        // is "plain" and no info file is written.
        SavesetHandle* h = DS_Block_Handle();
        h->iInfoFile = info_file;
        strcpy(h->VERSION, "7.1");
        strcpy(h->SAVESET_FORMAT, info_file ? "cpio" : "plain");
        // Zeroing msg_ clears Buffer, DataLength and ByteCount from earlier calls. It also keeps
        // the strncpy'd name and label terminated even when they are cut at field size minus one.
        memset(&msg_, 0, sizeof msg_);
        msg_.bIsDS = 1;
        strncpy(msg_.SavesetName, name.c_str(), sizeof msg_.SavesetName - 1);
        strcpy(h->SAVESET_INFO, "client1 /home");
        strncpy(msg_.TapeInfo, label.c_str(), sizeof msg_.TapeInfo - 1);
        msg_.OpenMode = mode;
        // The media ID. A read open with an empty label looks up the label directory by this ID.
        msg_.TapeID = media_id;
        return DS_Block_Open(&msg_);
    }

    // Writes data in whole blocks through the adapter, the last one short.
    void WriteAll(const std::string& data) {
        // Payload is sent in chunks of DS_BLOCK_DATA, and DataLength counts only payload. Data of
        // 3*DS_BLOCK_DATA+1234 bytes gives four writes, the last with DataLength 1234.
        for (size_t off = 0; off < data.size(); off += DS_BLOCK_DATA) {
            size_t n = std::min<size_t>(DS_BLOCK_DATA, data.size() - off);
            memcpy(block_.data() + BL_OFF, data.data() + off, n);
            msg_.Buffer = block_.data();
            msg_.DataLength = static_cast<uint32_t>(n);
            ASSERT_EQ(KMS_RC_OK, DS_Block_Write(&msg_)) << msg_.ReplyMsg;
        }
    }

    uint32_t Close() { return DS_Block_Close(&msg_); }

    // Reads to the end; *last gets the final reply code.
    std::string ReadAll(uint32_t* last) {
        std::string out;
        for (int guard = 0; guard < 100000; ++guard) {
            msg_.Buffer = block_.data();
            uint32_t rc = DS_Block_Read(&msg_);
            if (rc == KMS_RC_FAILURE) {
                ADD_FAILURE() << msg_.ReplyMsg;
                break;
            }
            // On a read, DataLength includes the BL_OFF header, so the payload is DataLength -
            // BL_OFF bytes. A zero DataLength appends nothing.
            if (msg_.DataLength) out.append(reinterpret_cast<char*>(block_.data()) + BL_OFF, msg_.DataLength - BL_OFF);
            *last = rc;
            if (rc != KMS_RC_OK) break;
        }
        return out;
    }

    // A complete backup: open, write, close, trailer. It returns the handle's data file path,
    // which after the trailer names the final file rather than the .tmp one. EXPECT is used so
    // that a failing step still lets the caller check the result.
    std::string Backup(const std::string& name, const std::string& label, const std::string& data, int info = 1) {
        EXPECT_EQ(KMS_RC_OK, Open(name, KMS_OPEN_WRITE, label, 42, info)) << msg_.ReplyMsg;
        WriteAll(data);
        EXPECT_EQ(KMS_RC_OK, Close()) << msg_.ReplyMsg;
        EXPECT_EQ(KMS_RC_OK, DS_Block_Trailer(&msg_)) << msg_.ReplyMsg;
        return DS_Block_Handle()->szDataFilePath;
    }

    // Shared across calls like a session. Replies such as ReplyMsg, TapeInfo and BytesWritten are
    // read from it after each call.
    BCK_MESSAGE msg_{};
    std::vector<unsigned char> block_;
};

TEST_F(DsSavesetTest, PathRoundTripWithInfoFileUnderTheLabel) {
    Select("disk");
    const std::string data = random_bytes(3 * DS_BLOCK_DATA + 1234, 1);
    // The payload is 3*DS_BLOCK_DATA+1234 bytes, so WriteAll makes four writes.
    ASSERT_EQ(KMS_RC_OK, Open("SS20261213001@x", KMS_OPEN_WRITE, "DISK00042")) << msg_.ReplyMsg;
    EXPECT_EQ(kBlock, msg_.BlockSize);
    WriteAll(data);
    ASSERT_EQ(KMS_RC_OK, Close()) << msg_.ReplyMsg;
    ASSERT_EQ(KMS_RC_OK, DS_Block_Trailer(&msg_)) << msg_.ReplyMsg;
    // Path layout: storage/DISK/<label>/<saveset name> with .data and .info files.
    const std::string dir = storage() + "/DISK/DISK00042/";
    EXPECT_TRUE(Same(data, read_file(dir + "SS20261213001@x.data")));
    // The data is written to a .tmp file that is gone once close and trailer succeed.
    EXPECT_FALSE(file_exists(dir + "SS20261213001@x.data.tmp"));
    const std::string info = read_file(dir + "SS20261213001@x.info");
    // Keys must appear in this order. START_TIME and STOP_TIME are matched only as prefixes
    // because their values vary. SAVESET_SIZE counts payload bytes only.
    const std::string keys[] = {"START_TIME=",
                                "VERSION=7.1\n",
                                "SAVESET_NAME=SS20261213001@x\n",
                                "SAVESET_INFO=client1 /home\n",
                                "SAVESET_FORMAT=cpio\n",
                                "IS_STRIPPED=1\n",
                                "STOP_TIME=",
                                "SAVESET_SIZE=" + std::to_string(data.size()) + "\n"};
    size_t pos = 0;
    for (const std::string& k : keys) {
        size_t at = info.find(k, pos);
        ASSERT_NE(std::string::npos, at) << k << " in order in\n" << info;
        // Each key must start a line, so a match inside another value does not count.
        EXPECT_TRUE(at == 0 || info[at - 1] == '\n') << k;
        // The next key is searched after this match, which enforces the order.
        pos = at + 1;
    }
    EXPECT_EQ('\n', info.back());

    // Read back without a label: the medium directory is found by media ID.
    uint32_t last = 0;
    ASSERT_EQ(KMS_RC_OK, Open("SS20261213001@x", KMS_OPEN_READ, "")) << msg_.ReplyMsg;
    // The open fills TapeInfo with the label it found.
    EXPECT_STREQ("DISK00042", msg_.TapeInfo);
    EXPECT_TRUE(Same(data, ReadAll(&last)));
    EXPECT_EQ(KMS_RC_EOD2, last);  // IS_STRIPPED=1
    EXPECT_EQ(KMS_RC_OK, Close());
}

TEST_F(DsSavesetTest, PlainStoreUsesTheDateDirectory) {
    Select("plain", "size=-1MB\nStorage_Type=plain\n");
    const std::string data = random_bytes(100000, 2);
    const std::string path = Backup("AB20261213777@host", "DISK00001", data, 0);
    // The date directory is taken from the digits in the saveset name, here 20261213.
    EXPECT_EQ(storage() + "/_data_/20261213/AB20261213777@host", path);
    EXPECT_TRUE(Same(data, read_file(path)));
    // A name without a date goes straight into _data_, and is found there.
    const std::string path2 = Backup("plain-name", "DISK00001", data, 0);
    // A name without a date gets an empty date component, hence the double slash.
    EXPECT_EQ(storage() + "/_data_//plain-name", path2);
    uint32_t last = 0;
    for (const char* name : {"AB20261213777@host", "plain-name"}) {
        // Read with media ID 1 and no info file.
        ASSERT_EQ(KMS_RC_OK, Open(name, KMS_OPEN_READ, "DISK00001", 1, 0)) << msg_.ReplyMsg;
        EXPECT_TRUE(Same(data, ReadAll(&last))) << name;
        EXPECT_EQ(KMS_RC_EOD2, last);  // no info file: IS_STRIPPED counts as 1
        EXPECT_EQ(KMS_RC_OK, Close());
    }
}

TEST_F(DsSavesetTest, ReadingTheSameSavesetTwiceReusesTheStream) {
    Select("disk");
    const std::string data = random_bytes(3 * DS_BLOCK_DATA, 3);
    Backup("reuse", "DISK00042", data);
    // Reads only one block and then closes, which leaves the stream for reuse.
    ASSERT_EQ(KMS_RC_OK, Open("reuse", KMS_OPEN_READ, "DISK00042"));
    msg_.Buffer = block_.data();
    ASSERT_EQ(KMS_RC_OK, DS_Block_Read(&msg_));
    ASSERT_EQ(KMS_RC_OK, Close());
    ASSERT_EQ(KMS_RC_OK, Open("reuse", KMS_OPEN_READ, "DISK00042"));
    // 65472 is the file position after one block of payload.
    EXPECT_THAT(Log(), HasSubstr("Reuse file handle for saveset [reuse] - file position 65472"));
    uint32_t last = 0;
    // The reused stream continues where it stopped, so the read yields everything after the first
    // DS_BLOCK_DATA bytes.
    EXPECT_TRUE(Same(data.substr(DS_BLOCK_DATA), ReadAll(&last)));
    // Another saveset closes the kept stream first.
    Backup("other", "DISK00042", "x");
    EXPECT_THAT(Log(), HasSubstr("Delayed close of file handle for saveset [reuse]"));
}

TEST_F(DsSavesetTest, SeekGoesToWholeBlocks) {
    Select("disk");
    const std::string data = random_bytes(5 * DS_BLOCK_DATA, 4);
    Backup("seek", "DISK00042", data);
    ASSERT_EQ(KMS_RC_OK, Open("seek", KMS_OPEN_READ, "DISK00042"));
    // 3*65536+100 is 196708; whole blocks of kBlock give block 3, and reading resumes at payload
    // offset 3*DS_BLOCK_DATA.
    msg_.ByteCount = 3 * kBlock + 100;  // inside the fourth block: to its start
    ASSERT_EQ(KMS_RC_OK, DS_Block_Seek(&msg_)) << msg_.ReplyMsg;
    EXPECT_EQ(3u, DS_Block_Handle()->ullBlockCounter);
    uint32_t last = 0;
    EXPECT_TRUE(Same(data.substr(3 * DS_BLOCK_DATA), ReadAll(&last)));
}

TEST_F(DsSavesetTest, SizeMismatchClosesWithCode5AndKeepsThePrevious) {
    Select("disk");
    const std::string old_data = random_bytes(200000, 5);
    const std::string path = Backup("sized", "DISK00042", old_data);
    ASSERT_EQ(KMS_RC_OK, Open("sized", KMS_OPEN_WRITE, "DISK00042"));
    WriteAll(random_bytes(150000, 6));
    SavesetHandle* h = DS_Block_Handle();
    // Flushing first puts the buffered bytes into the temp file, so none are written back after
    // the truncate.
    fflush(h->pDataFile);
    ASSERT_EQ(0, truncate(h->szTempDataPath, 1000));  // the file lost bytes behind the stream's back
    // Close compares the file's size with the bytes written (1000 against 150000) and returns 5.
    // The new data is dropped and the old data, info and SAVESET_SIZE=200000 stay.
    EXPECT_EQ(5, DS_Close_Saveset(h));
    EXPECT_THAT(h->szErrorText, HasSubstr("File size 1000 <> 150000 for ["));
    EXPECT_TRUE(Same(old_data, read_file(path)));
    EXPECT_FALSE(file_exists(path + ".tmp"));
    EXPECT_THAT(read_file(storage() + "/DISK/DISK00042/sized.info"), HasSubstr("SAVESET_SIZE=200000\n"));
}

TEST_F(DsSavesetTest, AbortedWriteKeepsThePrevious) {
    Select("disk");
    const std::string old_data = random_bytes(100000, 7);
    const std::string path = Backup("kept", "DISK00042", old_data);
    const std::string info = read_file(storage() + "/DISK/DISK00042/kept.info");
    ASSERT_EQ(KMS_RC_OK, Open("kept", KMS_OPEN_WRITE, "DISK00042"));
    WriteAll(random_bytes(300000, 8));
    EXPECT_EQ(KMS_RC_OK, DS_Block_Abort(&msg_));
    EXPECT_TRUE(Same(old_data, read_file(path)));
    // The info file must be byte for byte what the first backup wrote.
    EXPECT_EQ(info, read_file(storage() + "/DISK/DISK00042/kept.info"));
    EXPECT_FALSE(file_exists(path + ".tmp"));
    // A write that was opened and never closed is discarded by the next open.
    ASSERT_EQ(KMS_RC_OK, Open("kept", KMS_OPEN_WRITE, "DISK00042"));
    WriteAll("partial");
    // A read open on the shared handle while a write is still open discards that write. The reader
    // gets the 100000 old bytes, not "partial".
    ASSERT_EQ(KMS_RC_OK, Open("kept", KMS_OPEN_READ, "DISK00042")) << msg_.ReplyMsg;
    uint32_t last = 0;
    EXPECT_TRUE(Same(old_data, ReadAll(&last)));
}

TEST_F(DsSavesetTest, OneWriterPerSavesetName) {
    Select("disk");
    Backup("busy", "DISK00042", "old");
    // Handles of their own, outside the adapter. iOpenMode 1 writes and 0 reads.
    SavesetHandle first, second;
    DS_InitHandle(&first);
    DS_InitHandle(&second);
    for (SavesetHandle* h : {&first, &second}) {
        strcpy(h->szSavesetName, "busy");
        strcpy(h->szTapeLabel, "DISK00042");
        h->iOpenMode = 1;
        h->iInfoFile = 1;
    }
    ASSERT_EQ(0, DS_Open_Saveset(&first)) << first.szErrorText;
    // A second writer of the same name is refused while the first is open.
    EXPECT_EQ(-1, DS_Open_Saveset(&second));
    EXPECT_THAT(second.szErrorText, HasSubstr("Saveset [busy] is being written by another process"));
    second.iOpenMode = 0;  // nor may it be read meanwhile
    EXPECT_EQ(-1, DS_Open_Saveset(&second));
    EXPECT_THAT(second.szErrorText, HasSubstr("being written"));
    std::string data = "new data";
    first.strIOBuffer.data = reinterpret_cast<unsigned char*>(data.data());
    first.strIOBuffer.nBytesToWrite = static_cast<int32_t>(data.size());
    ASSERT_EQ(0, DS_Write_Data(&first));
    ASSERT_EQ(0, DS_Close_Saveset(&first)) << first.szErrorText;
    ASSERT_EQ(0, DS_Write_Saveset_Trailer(&first));
    // Once the first writer has closed and written its trailer, the saveset can be read.
    ASSERT_EQ(0, DS_Open_Saveset(&second)) << second.szErrorText;
    std::vector<unsigned char> buf(DS_BLOCK_DATA);
    second.strIOBuffer.data = buf.data();
    ASSERT_EQ(0, DS_Read_Data(&second));
    EXPECT_EQ(data, std::string(reinterpret_cast<char*>(buf.data()), second.strIOBuffer.nBytesRead));
    // The fixture resets only the adapter's handle, so this stream is closed here.
    fclose(second.pDataFile);
}

TEST_F(DsSavesetTest, LabelSearch) {
    Select("disk");
    Backup("found-me", "TAPE00042", "x");
    Backup("other", "TAPE00007", "y");
    char label[128] = "";
    // Both savesets were written with media ID 42; only TAPE00042 holds "found-me".
    EXPECT_EQ(0, DSGetTapeLabel(42, storage().c_str(), label, sizeof label, "found-me", 1));
    EXPECT_STREQ("TAPE00042", label);
    // ID 7 finds no match for "found-me", even though a TAPE00007 directory exists.
    EXPECT_EQ(-1, DSGetTapeLabel(7, storage().c_str(), label, sizeof label, "found-me", 1));
    EXPECT_EQ(-1, DSGetTapeLabel(42, (storage() + "/none").c_str(), label, sizeof label, "found-me", 1));
    EXPECT_THAT(Log(), HasSubstr("DSGetTapeLabel:: cannot open directory"));
    // An open without label for an unknown saveset fails with the label-search text.
    EXPECT_EQ(KMS_RC_FAILURE, Open("nowhere", KMS_OPEN_READ, ""));
    EXPECT_STREQ("Error while opening saveset data file: Search for media label failed.", msg_.ReplyMsg);
}

TEST_F(DsSavesetTest, RefusalsOfTheOpenAndWrite) {
    // The reserve is far beyond any volume's free space, so the open is refused.
    Select("full", "size=-1000000TB\n");
    EXPECT_EQ(KMS_RC_FAILURE, Open("x", KMS_OPEN_WRITE, "DISK00042"));
    EXPECT_STREQ("Not enough free space on media", msg_.ReplyMsg);
    Select("disk");
    // A slash, ".", ".." or an empty name would leave the store directory or name none.
    for (const char* bad : {"a/b", "..", "", "."}) {
        EXPECT_EQ(KMS_RC_FAILURE, Open(bad, KMS_OPEN_WRITE, "DISK00042")) << bad;
        EXPECT_THAT(msg_.ReplyMsg, HasSubstr("Invalid saveset name")) << bad;
    }
    for (const char* bad : {"../../../etc", "DISK/00042", ".."}) {
        EXPECT_EQ(KMS_RC_FAILURE, Open("x", KMS_OPEN_WRITE, bad)) << bad;
        EXPECT_THAT(msg_.ReplyMsg, HasSubstr("Invalid media label")) << bad;
    }
    ASSERT_EQ(KMS_RC_OK, Open("ok", KMS_OPEN_WRITE, "DISK00042"));
    msg_.Buffer = block_.data();
    // DS_BLOCK_DATA+1 bytes do not fit in one block, and a null buffer is refused too.
    msg_.DataLength = DS_BLOCK_DATA + 1;  // more than a block holds
    EXPECT_EQ(KMS_RC_FAILURE, DS_Block_Write(&msg_));
    msg_.Buffer = nullptr;
    msg_.DataLength = 10;
    EXPECT_EQ(KMS_RC_FAILURE, DS_Block_Write(&msg_));
    // DataLength 0 writes a whole block.
    msg_.Buffer = block_.data();
    msg_.DataLength = 0;
    EXPECT_EQ(KMS_RC_OK, DS_Block_Write(&msg_));
    EXPECT_EQ(KMS_RC_OK, Close());
    // The zero-length write was counted as a whole block of DS_BLOCK_DATA bytes.
    EXPECT_EQ(DS_BLOCK_DATA, DS_Block_Handle()->ullBytesProcessed);
}

// The space running out during a write: the re-check stops the write.
TEST_F(DsSavesetTest, SpaceRecheckStopsTheWrite) {
    Select("disk");
    ASSERT_EQ(KMS_RC_OK, Open("space", KMS_OPEN_WRITE, "DISK00042"));
    DataStoreChannel* c = DSCurrentChannel();
    // Setting the remaining-space counter to 1 makes this write re-check the volume.
    c->llMediaSize = 1;  // the counter runs out with this block
    const int64_t free_now = IsAvailSpaceOnMedia(storage().c_str());
    ASSERT_GT(free_now, 0);
    WriteAll("abc");
    // After the re-check the counter holds the volume's free space again. 64 MiB of slack allows
    // for other writes to the volume meanwhile.
    EXPECT_LT(std::llabs(free_now - c->llMediaSize), 64LL << 20) << "re-read from the volume";
    // A reserve beyond the free space stops the next write.
    GetSizeOfMedia("-1000000TB", storage().c_str());
    // Run the counter out again so the next write re-checks, now against the huge reserve.
    c->llMediaSize = 1;
    memcpy(block_.data() + BL_OFF, "abc", 3);
    msg_.Buffer = block_.data();
    msg_.DataLength = 3;
    EXPECT_EQ(KMS_RC_FAILURE, DS_Block_Write(&msg_));
    EXPECT_STREQ("All available space of media is used, stop writing to media.", msg_.ReplyMsg);
}

TEST_F(DsSavesetTest, DedupStoreThroughTheSameCalls) {
    kltest::DedupServerProcess server(Tmp("repo"), Tmp("server.log"));
    DataStoreChannel* c = nullptr;
    // An address and port joined by "+" select the dedup store server started above. Opens on it
    // take an empty label.
    ASSERT_EQ(0, DSInitialize(&c, table(), ("127.0.0.1+" + std::to_string(server.port())).c_str())) << Status();
    const std::string data = random_bytes(1 << 20, 9);
    ASSERT_EQ(KMS_RC_OK, Open("dd1", KMS_OPEN_WRITE, "")) << msg_.ReplyMsg;
    WriteAll(data);
    ASSERT_EQ(KMS_RC_OK, Close()) << msg_.ReplyMsg;
    // BytesWritten counts payload only: 1 MiB here.
    EXPECT_EQ(static_cast<uint64_t>(data.size()), msg_.BytesWritten);
    EXPECT_EQ(KMS_RC_OK, DS_Block_Trailer(&msg_));
    uint32_t last = 0;
    ASSERT_EQ(KMS_RC_OK, Open("dd1", KMS_OPEN_READ, "")) << msg_.ReplyMsg;
    EXPECT_TRUE(Same(data, ReadAll(&last)));
    EXPECT_EQ(KMS_RC_EOD2, last);  // IS_STRIPPED:1 in the object's tags
    // Two kBlock units resume the read at payload offset 2*DS_BLOCK_DATA.
    msg_.ByteCount = 2 * kBlock;
    ASSERT_EQ(KMS_RC_OK, DS_Block_Seek(&msg_)) << msg_.ReplyMsg;
    EXPECT_TRUE(Same(data.substr(2 * DS_BLOCK_DATA), ReadAll(&last)));
    EXPECT_EQ(KMS_RC_OK, Close());
    // A failed backup leaves the earlier object.
    ASSERT_EQ(KMS_RC_OK, Open("dd1", KMS_OPEN_WRITE, "")) << msg_.ReplyMsg;
    WriteAll(random_bytes(300000, 10));
    EXPECT_EQ(KMS_RC_OK, DS_Block_Abort(&msg_));
    // The abort drops the connection; the server ends that write session when
    // its connection thread sees the drop, a moment later. Until then a reader
    // is refused as for any saveset being written, so wait (bounded) for it.
    uint32_t rc = KMS_RC_FAILURE;
    // At most 500 tries 10 ms apart, about 5 seconds. The loop stops early on success or on any
    // error other than "being written".
    for (int i = 0; i < 500; ++i) {
        rc = Open("dd1", KMS_OPEN_READ, "");
        if (rc == KMS_RC_OK || !strstr(msg_.ReplyMsg, "being written")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(KMS_RC_OK, rc) << msg_.ReplyMsg;
    EXPECT_TRUE(Same(data, ReadAll(&last)));
    EXPECT_EQ(KMS_RC_OK, Close());
}

TEST_F(DsSavesetTest, CatalystStoreThroughTheSameCalls) {
    kltest::TempDir root;
    // Maps the server name in the device string to the local directory root.
    kltest::ScopedEnv servers("KL_OSCLT_SERVERS", "catalyst.local=" + root.path());
    kltest::ScopedEnv lock_wait("KL_WAIT_OSCLT_SERVER_LOCK_MS", "1");
    osCltCommandSessionRequest req{};
    strcpy(req.ServerAddress, "catalyst.local");
    osCltCommandSessionHandle admin = nullptr;
    ASSERT_EQ(0, osCltCmd_OpenCommandSession(&req, &admin));
    // The store must exist before the channel names it.
    ASSERT_EQ(0, osCltCmd_CreateObjectStore(admin, "store1", OSCLT_BANDWIDTH_DEFAULT_HIGH, 0));
    osCltCmd_CloseCommandSession(admin);
    DataStoreChannel* c = nullptr;
    ASSERT_EQ(0, DSInitialize(&c, table(), "+SO://client:pw@catalyst.local:9387/9388+store1+")) << Status();
    const std::string data = random_bytes(3 * DS_BLOCK_DATA + 77, 11);
    ASSERT_EQ(KMS_RC_OK, Open("cat1", KMS_OPEN_WRITE, "")) << msg_.ReplyMsg;
    WriteAll(data);
    ASSERT_EQ(KMS_RC_OK, Close()) << msg_.ReplyMsg;
    EXPECT_EQ(static_cast<uint64_t>(data.size()), msg_.BytesWritten);
    uint32_t last = 0;
    ASSERT_EQ(KMS_RC_OK, Open("cat1", KMS_OPEN_READ, "")) << msg_.ReplyMsg;
    EXPECT_TRUE(Same(data, ReadAll(&last)));
    EXPECT_EQ(KMS_RC_EOD2, last);
    // After the last block has been read, DS_feof reports -1 on this store.
    EXPECT_EQ(-1, DS_feof(DS_Block_Handle()));
    // One kBlock unit resumes at payload offset DS_BLOCK_DATA.
    msg_.ByteCount = kBlock;
    ASSERT_EQ(KMS_RC_OK, DS_Block_Seek(&msg_)) << msg_.ReplyMsg;
    EXPECT_TRUE(Same(data.substr(DS_BLOCK_DATA), ReadAll(&last)));
    EXPECT_EQ(KMS_RC_OK, Close());
    // A failed backup leaves the earlier object.
    ASSERT_EQ(KMS_RC_OK, Open("cat1", KMS_OPEN_WRITE, "")) << msg_.ReplyMsg;
    WriteAll(random_bytes(100000, 12));
    EXPECT_EQ(KMS_RC_OK, DS_Block_Abort(&msg_));
    ASSERT_EQ(KMS_RC_OK, Open("cat1", KMS_OPEN_READ, "")) << msg_.ReplyMsg;
    EXPECT_TRUE(Same(data, ReadAll(&last)));
    EXPECT_EQ(KMS_RC_OK, Close());
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr(":pw")));
}

TEST_F(DsSavesetTest, Dedup2FailsEveryOperation) {
    // backend=dedup2 makes DSInitialize fail. Every later operation then answers with
    // DS_DEDUP2_MESSAGE.
    WriteMedia("d2", "size=1GB\nhostname=h\nbackend=dedup2\nport=6000\n");
    DataStoreChannel* c = nullptr;
    EXPECT_EQ(-1, DSInitialize(&c, table(), "d2"));
    EXPECT_EQ(KMS_RC_FAILURE, Open("x", KMS_OPEN_WRITE, "DISK00042"));
    EXPECT_STREQ(DS_DEDUP2_MESSAGE, msg_.ReplyMsg);
}

}  // namespace

namespace {

// A volume that really fills while a path saveset is written: a write or the
// close fails, the earlier saveset of the name stays, the space comes back.
TEST_F(DsSavesetTest, FullVolumeKeepsThePreviousSaveset) {
    // An 8 MiB tmpfs needs root and the mount command, otherwise the test is skipped.
    kltest::TempDir mnt;
    const char* mount[] = {"mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mnt.path().c_str(), nullptr};
    if (getuid() != 0 || i_cm_exec(mount) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Defined after the skip check, so only a mounted tmpfs is unmounted. Its destructor runs on
    // any exit, a failed ASSERT included.
    struct Unmount {
        std::string dir;
        ~Unmount() {
            const char* argv[] = {"umount", dir.c_str(), nullptr};
            i_cm_exec(argv);
        }
    } unmount{mnt.path()};
    // Points the store at the tmpfs with a reserve of only 1 KB.
    kltest::write_file(conf() + "/small.ini", "[DISK_STORE]\nstorage_location=" + mnt.path() + "\nsize=-1KB\n");
    DataStoreChannel* c = nullptr;
    ASSERT_EQ(0, DSInitialize(&c, table(), "small")) << Status();
    const std::string v1 = random_bytes(1 << 20, 13);
    const std::string path = Backup("full", "DISK00042", v1);
    ASSERT_EQ(KMS_RC_OK, Open("full", KMS_OPEN_WRITE, "DISK00042")) << msg_.ReplyMsg;
    // 12 MiB cannot fit on the 8 MiB volume beside the 1 MiB first version, so a write or the
    // close must fail.
    const std::string big = random_bytes(12 << 20, 14);
    bool failed = false;
    for (size_t off = 0; off < big.size() && !failed; off += DS_BLOCK_DATA) {
        size_t n = std::min<size_t>(DS_BLOCK_DATA, big.size() - off);
        memcpy(block_.data() + BL_OFF, big.data() + off, n);
        msg_.Buffer = block_.data();
        msg_.DataLength = static_cast<uint32_t>(n);
        failed = DS_Block_Write(&msg_) != KMS_RC_OK;
    }
    // Writes can all be accepted while still buffered; the close must then report the failure.
    if (!failed) {
        EXPECT_EQ(KMS_RC_FAILURE, Close());
    }
    // Captured before DS_Block_Abort is called with the same message.
    const std::string reason = msg_.ReplyMsg;
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(KMS_RC_OK, DS_Block_Abort(&msg_));  // the media session's answer to a failed transfer
    EXPECT_TRUE(Same(v1, read_file(path))) << reason;
    // Either the store's own space check or the system's "No space left" error.
    EXPECT_THAT(reason, ::testing::AnyOf(HasSubstr("space"), HasSubstr("No space left")));
    EXPECT_FALSE(file_exists(path + ".tmp"));
    // A further 1 MiB backup succeeding shows the space of the failed temp file came back.
    const std::string v3 = random_bytes(1 << 20, 15);
    Backup("full", "DISK00042", v3);
    EXPECT_TRUE(Same(v3, read_file(path)));
}

}  // namespace
