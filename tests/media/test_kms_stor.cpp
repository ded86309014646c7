// Backups through vuza_kms_stor_i into the virtual tape library, fed over a
// real data connection, with the operator program answering tape changes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded.h"
#include "common/config.h"
#include "common/sysutil.h"
#include "media/media.h"
#include "media/stor_client.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

using kltest::Bytes;
using kltest::ScopedEnv;
using kltest::TempDir;

const std::string kOperator = std::string(KL_BUILD_DIR) + "/tools/kms_operator/kl_kms_operator";
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kData = kBlock - 64;

using kltest::simctl;

Bytes random_bytes(size_t n, int seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& c : b) c = static_cast<unsigned char>(rng() % 251 + 1);  // no zero byte
    return b;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string vuda_value(const std::string& name) {
    char buf[512] = "";
    vuda('r', name.c_str(), buf);
    return buf;
}

// The operator program running in the background; its output in a file.
class Operator {
public:
    Operator(const std::string& out, std::vector<std::string> answers) : out_(out) {
        std::vector<std::string> args = {kOperator, "-i", "5", "-t", "60", "Tape0"};
        args.insert(args.end(), answers.begin(), answers.end());
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    // Exit status of the program.
    int wait() {
        int st = 0;
        if (pid_ > 0) waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Operator() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string output() const { return slurp(out_); }

private:
    std::string out_;
    pid_t pid_ = -1;
};

class Stor : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv root{"KL_KMS_SIM_DIR", dir.file("vtl")};
    ScopedEnv reg{"KL_REGISTRY_ROOT", dir.file("reg")};
    ScopedEnv ini{"KL_VUZA_INI", dir.file("vuza.ini")};
    ScopedEnv fast{"KL_WAIT_KMS_BUSY_RETRY_MS", "1"};
    ScopedEnv poll{"KL_WAIT_KMS_EOM_POLL_MS", "10"};
    VUZA_THREAD_INFO ti{};
    std::string lis;

    void SetUp() override {
        kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=0\n");
        lis = dir.file("lis") + "/";
        ASSERT_NO_FATAL_FAILURE(kltest::start_vtl_session({"LTO00017", "LTO00018", "LTO00042"}, kBlock, lis));
        ASSERT_TRUE(gb_is_tape);
    }
    void TearDown() override {
        BCK_MESSAGE m{};
        logout_from_KMS_i(&m);
    }

    int stor(const std::string& args, const Bytes& stream, std::string* reply, long cut_after = -1,
             const std::function<void(int)>& during = nullptr, bool hold_open = false) {
        return kltest::run_stor(&ti, args, stream, reply, cut_after, during, hold_open);
    }

    // The saveset's data read back from the tape blocks, without BL_OFF,
    // following the tapes its segment file names.
    Bytes read_back(const std::string& name) {
        Bytes out;
        std::istringstream dat(slurp(lis + name + ".dat"));
        std::string line;
        std::getline(dat, line);  // header
        bool first = true;
        uint32_t first_tape = 0, first_segment = 0;
        while (std::getline(dat, line)) {
            unsigned tape = 0, segment = 0, blocks = 0;
            char label[128] = "", offset[32] = "";
            if (std::sscanf(line.c_str(), "%u:%31[^:]:%u:%127[^:]:%u", &tape, offset, &segment, label, &blocks) != 5) {
                ADD_FAILURE() << "bad segment line " << line;
                break;
            }
            EXPECT_EQ(std::to_string(out.size()), offset) << line;
            EXPECT_EQ(simctl({"load", "Tape0", label}), 0);
            BCK_MESSAGE m{};
            cm_copy_field(m.SavesetName, name);
            m.OpenMode = KMS_OPEN_READ;
            if (first) {
                first_tape = tape;
                first_segment = segment;
            } else {
                m.FirstTapeFlag = 1;
                m.FirstTape = first_tape;
                m.FirstSegment = first_segment;
            }
            EXPECT_EQ(kms_sw_open_saveset(&m), 0) << m.ReplyMsg;
            for (unsigned b = 0; b < blocks; ++b) {
                Bytes blk(kBlock);
                BCK_MESSAGE r{};
                r.Buffer = blk.data();
                kms_sw_read_block(&r);
                if (r.ReplyCode != 0 && r.ReplyCode != KMS_RC_EOM) {
                    ADD_FAILURE() << "block " << b << ": " << r.ReplyMsg;
                    break;
                }
                out.insert(out.end(), blk.begin() + 64, blk.end());
            }
            BCK_MESSAGE c{};
            kms_sw_close_saveset(&c);
            first = false;
        }
        return out;
    }

    // The reply code that ends reading the saveset back from the tape loaded.
    uint32_t end_code(const std::string& name) {
        BCK_MESSAGE m{};
        cm_copy_field(m.SavesetName, name);
        m.OpenMode = KMS_OPEN_READ;
        if (kms_sw_open_saveset(&m) != 0) {
            ADD_FAILURE() << m.ReplyMsg;
            return 0;
        }
        uint32_t code = 0;
        for (int i = 0; i < 100 && code == 0; ++i) {
            Bytes blk(kBlock);
            BCK_MESSAGE r{};
            r.Buffer = blk.data();
            kms_sw_read_block(&r);
            code = r.ReplyCode;
        }
        BCK_MESSAGE c{};
        kms_sw_close_saveset(&c);
        return code;
    }

    std::string summary_checksum(const std::string& name) {
        std::string l = slurp(lis + name + ".lis");
        size_t p = l.find("Checksum: adler32:");
        return p == std::string::npos ? "" : l.substr(p + 18, l.find_first_of(",\n", p + 18) - p - 18);
    }
};

uLong adler(const Bytes& b) { return adler32(adler32(0, nullptr, 0), b.data(), static_cast<uInt>(b.size())); }

// The stream is on the tape up to the padding; the fill bytes follow.
void expect_padded(const Bytes& got, const Bytes& stream, unsigned char fill) {
    ASSERT_GE(got.size(), stream.size());
    EXPECT_EQ(got.size() % kData, 0u);
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), got.begin()));
    for (size_t i = stream.size(); i < got.size(); ++i)
        if (got[i] != fill) {
            ADD_FAILURE() << "fill byte at " << i << " is " << int(got[i]);
            break;
        }
}

// A newc archive of the files below `src` made by GNU cpio, started with
// an argument vector (no shell) and the member list on standard input, as
// `find | cpio -o` would give it.
Bytes gnu_cpio(const std::string& src, const std::string& work) {
    const std::string archive = work + "/a.cpio", list = work + "/list";
    {
        std::ofstream l(list);
        for (const auto& e : std::filesystem::recursive_directory_iterator(src))
            l << "./" << std::filesystem::relative(e.path(), src).string() << "\n";
    }
    PlatFd in(::open(list.c_str(), O_RDONLY | O_CLOEXEC));
    PlatFd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(in && out);
    CmExecStdio io;
    io.in = in.get();
    io.out = out.get();
    const char* const cpio[] = {"cpio", "-o", "-H", "newc", "--quiet", "-D", src.c_str(), nullptr};
    EXPECT_EQ(i_cm_exec_custom(cpio, &io, 0, false), 0);
    std::string s = slurp(archive);
    return Bytes(s.begin(), s.end());
}

TEST_F(Stor, CpioStreamFromGnuCpioIsOnTapeByteIdentical) {
    // A real newc archive of about 100 MiB made by GNU cpio.
    const std::string src = dir.file("src");
    std::filesystem::create_directories(src + "/sub");
    Bytes chunk = random_bytes(1 << 20, 1);
    for (int i = 0; i < 100; ++i) {
        std::ofstream f(src + (i % 2 ? "/sub/f" : "/f") + std::to_string(i), std::ios::binary);
        f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() - i));
    }
    Bytes stream = gnu_cpio(src, dir.path());
    ASSERT_GT(stream.size(), (100u << 20) - 200u);

    std::string reply;
    ASSERT_EQ(stor("big:info:CPIO:17:LTO00017:64", stream, &reply), 0) << reply;
    EXPECT_NE(reply.find("Total: " + std::to_string(stream.size())), std::string::npos) << reply;
    EXPECT_EQ(summary_checksum("big"), std::to_string(adler(stream)));
    EXPECT_NE(reply.find("Number of files: 100"), std::string::npos) << reply;

    const std::string dat = slurp(lis + "big.dat");
    const size_t blocks = (stream.size() + kData - 1) / kData;
    EXPECT_EQ(dat,
              "SAVESET: big TAPEID: 17 SEGMENT: 1 BLOCKSIZE: 4096\n17:0:1:LTO00017:" + std::to_string(blocks) + "\n");
    const std::string l = slurp(lis + "big.lis");
    EXPECT_EQ(l.rfind("Tape ID: 17, Tape Label: LTO00017 Format: cpio Version: 4.4R6\n", 0), 0u) << l.substr(0, 200);
    EXPECT_NE(l.find("\"sub/f99\""), std::string::npos);
    EXPECT_EQ(vuda_value("gv_kms_eom_Tape0"), "READY");
    expect_padded(read_back("big"), stream, stream.back() == 0 ? 0xFF : 0x00);
}

TEST_F(Stor, PaddingRules) {
    struct Case {
        const char* name;
        size_t size;
        unsigned char last;
        unsigned char fill;
        size_t blocks;
    } cases[] = {
        {"ends_in_zero", kData * 2 + 100, 0x00, 0xFF, 3},
        {"ends_in_other", kData * 2 + 100, 0x41, 0x00, 3},
        {"exact_multiple", kData * 3, 0x41, 0x00, 4},  // one block of fill bytes only
        {"exact_multiple_zero", kData * 3, 0x00, 0xFF, 4},
        {"empty", 0, 0x41, 0x00, 1},
        // The loop hands the blocks of 512 KiB (128 here) to its writer at a time.
        {"one_hand_over", kData * 128, 0x41, 0x00, 129},
        {"hand_over_and_a_byte", kData * 128 + 1, 0x00, 0xFF, 129},
        {"hand_overs_and_a_part", kData * 257 + 5, 0x41, 0x00, 258},
    };
    int seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = random_bytes(c.size, ++seed);
        if (!stream.empty()) stream.back() = c.last;
        std::string reply;
        ASSERT_EQ(stor(std::string(c.name) + "::none:17:LTO00017:64", stream, &reply), 0) << reply;
        Bytes got = read_back(c.name);
        EXPECT_EQ(got.size(), c.blocks * kData);
        expect_padded(got, stream, c.fill);
        EXPECT_EQ(summary_checksum(c.name), std::to_string(adler(stream)));
    }
}

TEST_F(Stor, EndOfMediaContinuesOnTheNextTape) {
    ASSERT_EQ(simctl({"set-tape", "LTO00017", "capacity=5"}), 0);
    Operator op(dir.file("op.out"), {"LTO00018", "CONTINUE"});
    Bytes stream = random_bytes(kData * 8 + 10, 3);
    std::string reply;
    ASSERT_EQ(stor("eom::none:17:LTO00017:64", stream, &reply), 0) << reply;
    EXPECT_EQ(op.wait(), 0) << op.output();
    EXPECT_NE(op.output().find("request TRAILER READY"), std::string::npos) << op.output();
    EXPECT_EQ(slurp(lis + "eom.dat"), "SAVESET: eom TAPEID: 17 SEGMENT: 1 BLOCKSIZE: 4096\n17:0:1:LTO00017:5\n18:" +
                                          std::to_string(kData * 5) + ":1:LTO00018:4\n");
    EXPECT_NE(slurp(lis + "eom.lis").find("\nTape ID: 18, Tape Label: LTO00018\n"), std::string::npos);
    expect_padded(read_back("eom"), stream, 0x00);
    EXPECT_EQ(vuda_value("gv_kms_lbl_Tape0"), "LTO00018");
    EXPECT_EQ(vuda_value("gv_kms_eom_Tape0"), "READY");

    // Restore across the change: the trailer names the next tape, the
    // operator loads it on "NEXT LTO00018", the saveset reopens there.
    ASSERT_EQ(simctl({"load", "Tape0", "LTO00017"}), 0);
    gi_kms_direction = KMS_DIRECTION_RESTORE;
    gui_first_tape = 17;
    gui_first_segment = 1;
    cm_copy_field(gc_kms_saveset_name, "eom");
    BCK_MESSAGE m{};
    cm_copy_field(m.SavesetName, "eom");
    m.OpenMode = KMS_OPEN_READ;
    ASSERT_EQ(kms_sw_open_saveset(&m), 0) << m.ReplyMsg;
    Bytes got, blk(kBlock);
    for (;;) {
        BCK_MESSAGE r{};
        r.Buffer = blk.data();
        kms_sw_read_block(&r);
        if (r.ReplyCode == 0) {
            got.insert(got.end(), blk.begin() + 64, blk.end());
            continue;
        }
        ASSERT_EQ(r.ReplyCode, KMS_RC_EOM) << r.ReplyMsg;  // no data with it
        Operator restore_op(dir.file("op2.out"), {"CONTINUE"});
        ASSERT_EQ(VOR_sync(&r, nullptr), 0) << r.ReplyMsg;
        EXPECT_EQ(restore_op.wait(), 0);
        EXPECT_NE(restore_op.output().find("request NEXT LTO00018"), std::string::npos) << restore_op.output();
        EXPECT_STREQ(gc_tape_label, "LTO00018");
        EXPECT_EQ(gi_folt_flag, 1);
        break;
    }
    for (;;) {
        BCK_MESSAGE r{};
        r.Buffer = blk.data();
        kms_sw_read_block(&r);
        if (r.ReplyCode != 0) break;
        got.insert(got.end(), blk.begin() + 64, blk.end());
    }
    expect_padded(got, stream, 0x00);
}

TEST_F(Stor, TapeChangeRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        const char* reply;
        const char* request;  // what the operator must have seen
    } cases[] = {
        {"brk", {"LTO00018", "BREAK"}, "BREAK", "request TRAILER READY"},
        {"zeros", {"LTO00000"}, "LTO00000", "request EOM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(simctl({"add-tape", std::string("T") + c.name + "00017", std::to_string(kBlock), "3"}), 0);
        ASSERT_EQ(simctl({"load", "Tape0", std::string("T") + c.name + "00017"}), 0);
        Operator op(dir.file("op.out"), c.answers);
        Bytes stream = random_bytes(kData * 6, 4);
        std::string reply;
        EXPECT_EQ(stor(std::string(c.name) + "::none:17:T" + c.name + "00017:64", stream, &reply), -1);
        EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
        EXPECT_FALSE(kms_stor_source_failed());  // the client's data was whole: the session goes on
        EXPECT_EQ(op.wait(), 0) << op.output();
        EXPECT_NE(op.output().find(c.request), std::string::npos) << op.output();
        // The trailer of the full tape names the refused next tape.
        BCK_MESSAGE t{};
        kms_call(KmsOp::ReadTapeTrailer, &t);
        EXPECT_STREQ(t.NextTapeLabel, c.answers[0].c_str());
        const std::string dat = slurp(lis + c.name + ".dat");
        EXPECT_EQ(dat.substr(dat.find('\n') + 1), "17:0:1:T" + std::string(c.name) + "00017:3\n");
        EXPECT_EQ(slurp(lis + c.name + ".lis").find("Error: "), slurp(lis + c.name + ".lis").rfind("Error: "));
    }
}

TEST_F(Stor, CommandTapeIdIsCorrectedToTheRealOne) {
    ASSERT_EQ(simctl({"load", "Tape0", "LTO00042"}), 0);
    std::string reply;
    ASSERT_EQ(stor("fix::none:17:LTO00017:64", random_bytes(100, 5), &reply), 0) << reply;
    EXPECT_EQ(slurp(lis + "fix.dat"), "SAVESET: fix TAPEID: 42 SEGMENT: 1 BLOCKSIZE: 4096\n42:0:1:LTO00042:1\n");
    EXPECT_EQ(vuda_value("gv_kms_lbl_Tape0"), "LTO00042");
}

TEST_F(Stor, PlainWritesNoCatalogue) {
    std::string reply;
    ASSERT_EQ(stor("pl::plain:17:LTO00017:64", random_bytes(10000, 6), &reply), 0) << reply;
    EXPECT_TRUE(std::filesystem::is_empty(lis));
}

TEST_F(Stor, CompressedStreamInflatesBack) {
    std::string text;
    for (int i = 0; text.size() < 3u << 20; ++i) text += "line " + std::to_string(i) + " of a compressible text\n";
    Bytes stream(text.begin(), text.end());
    for (int level : {1, 3, 6}) {  // igzip at 1 and 3, zlib at 6
        SCOPED_TRACE(level);
        kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=" + std::to_string(level) + "\n");
        const std::string name = "gz" + std::to_string(level);
        std::string reply;
        ASSERT_EQ(stor(name + "::none:17:LTO00017:64", stream, &reply), 0) << reply;
        Bytes got = read_back(name);
        EXPECT_LT(got.size(), stream.size() / 4);
        Bytes back(stream.size() + 16);
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
        z.next_in = got.data();
        z.avail_in = static_cast<uInt>(got.size());
        z.next_out = back.data();
        z.avail_out = static_cast<uInt>(back.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg ? z.msg : "");
        back.resize(z.total_out);
        inflateEnd(&z);
        EXPECT_TRUE(back == stream);
        EXPECT_EQ(summary_checksum(name), std::to_string(adler(stream)));
    }
}

// Compressed with an analyser: every member's list record carries its
// offset in the stream and in the compressed data, where the stream was
// flushed, so that inflating from there gives the member's bytes.
TEST_F(Stor, CompressedCpioRecordsWhereEachMemberStartsInBothStreams) {
    const std::string src = dir.file("src");
    std::filesystem::create_directories(src);
    for (int i = 0; i < 24; ++i) {
        std::ofstream f(src + "/t" + std::to_string(i), std::ios::binary);
        for (int k = 0; k < 4000 + 700 * i; ++k) f << "file " << i << " line " << k << " of compressible text\n";
    }
    const Bytes stream = gnu_cpio(src, dir.path());
    kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=1\n");
    std::string reply;
    ASSERT_EQ(stor("zc:info:CPIO:17:LTO00017:64", stream, &reply), 0) << reply;
    const Bytes got = read_back("zc");
    std::istringstream l(slurp(lis + "zc.lis"));
    std::string line;
    int records = 0;
    while (std::getline(l, line)) {
        if (line.empty() || line[0] != '"') continue;
        SCOPED_TRACE(line);
        unsigned long long plain = 0, packed = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + line.rfind(' ') + 1, "%llu_%llu", &plain, &packed), 2);
        ASSERT_LT(plain + 6, stream.size());
        ASSERT_LT(packed, got.size());
        EXPECT_EQ(std::string(stream.begin() + static_cast<long>(plain), stream.begin() + static_cast<long>(plain) + 6),
                  "070701");
        // A raw deflate stream starts at the compressed offset.
        Bytes back(std::min<size_t>(64 << 10, stream.size() - plain));
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        z.next_in = const_cast<unsigned char*>(got.data()) + packed;
        z.avail_in = static_cast<uInt>(got.size() - packed);
        z.next_out = back.data();
        z.avail_out = static_cast<uInt>(back.size());
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
        EXPECT_EQ(z.total_out, back.size());
        inflateEnd(&z);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), stream.begin() + static_cast<long>(plain)));
        ++records;
    }
    EXPECT_EQ(records, 24);
    EXPECT_EQ(summary_checksum("zc"), std::to_string(adler(stream)));
}

// mountTape before a restore: a tape already in the drive is kept; another
// one is asked for with "NEXT <label>", and whatever the operator side
// answers, the label then in the drive becomes the current one.
TEST_F(Stor, MountTapeAsksTheOperatorForATapeThatIsNotLoaded) {
    char ready[512] = "READY";
    vuda('w', "gv_kms_eom_Tape0", ready);
    EXPECT_EQ(mountTape("LTO00017"), 0);
    EXPECT_STREQ(gc_tape_label, "LTO00017");
    EXPECT_EQ(vuda_value("gv_kms_eom_Tape0"), "READY");  // nothing asked

    struct Case {
        const char* want;
        const char* answer;
        const char* in_drive;  // the current label afterwards
    } cases[] = {
        {"LTO00018", "LOADED", "LTO00018"},    // the operator loads it
        {"LTO00042", "CONTINUE", "LTO00042"},  // likewise
        {"LTO00017", "BREAK", "LTO00042"},     // nothing loaded: the drive's tape stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Operator op(dir.file("op.out"), {c.answer});
        EXPECT_EQ(mountTape(c.want), 0);
        EXPECT_EQ(op.wait(), 0) << op.output();
        EXPECT_NE(op.output().find(std::string("request NEXT ") + c.want), std::string::npos) << op.output();
        EXPECT_STREQ(gc_tape_label, c.in_drive);
        EXPECT_EQ(vuda_value("gv_kms_lbl_Tape0"), c.want);
    }

    // A client that has gone away ends the wait for an operator that never answers.
    kltest::ClientGone gone;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mountTape("LTO00018"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_STREQ(gc_tape_label, "LTO00042");
}

// The write loop's other sources: a file and a named pipe opened by name,
// and the pipe stream of pipe mode.
TEST_F(Stor, WriteLoopReadsFilePipeAndPipeStream) {
    const Bytes stream = random_bytes(kData * 3 + 77, 21);
    const std::string file = dir.file("src.bin"), fifo = dir.file("src.fifo");
    kltest::write_file(file, std::string(stream.begin(), stream.end()));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        int type;
        const char* path;
    } cases[] = {{"file", 0, file.c_str()}, {"fifo", 1, fifo.c_str()}, {"stream", 3, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BCK_MESSAGE m{};
        cm_copy_field(m.SavesetName, c.name);
        m.OpenMode = KMS_OPEN_WRITE;
        ASSERT_EQ(kms_sw_open_saveset(&m), 0) << m.ReplyMsg;
        int p[2] = {-1, -1};
        ASSERT_EQ(pipe(p), 0);
        if (c.type == 3) vuza_set_pipe_stream(p[0]);
        // The writer of a pipe: the named one is opened by name.
        std::thread writer([&] {
            if (c.type == 0) return;
            int fd = c.type == 1 ? ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC) : p[1];
            for (size_t off = 0; off < stream.size();) {
                const ssize_t n = ::write(fd, stream.data() + off, std::min<size_t>(stream.size() - off, 1000));
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::close(fd);
            if (c.type == 1) ::close(p[1]);
        });
        if (c.type == 0) ::close(p[1]);
        uint64_t total = 0;
        char reply[2048] = "";
        EXPECT_EQ(write_data_to_KMS(c.type, &ti, c.path, kBlock, &total, reply, sizeof reply), 0) << reply;
        writer.join();
        vuza_set_pipe_stream(-1);
        ::close(p[0]);
        EXPECT_EQ(total, stream.size());
        BCK_MESSAGE cl{};
        ASSERT_EQ(kms_sw_close_saveset(&cl), 0);
        // Read back: four blocks, the last padded.
        m = BCK_MESSAGE{};
        cm_copy_field(m.SavesetName, c.name);
        m.OpenMode = KMS_OPEN_READ;
        ASSERT_EQ(kms_sw_open_saveset(&m), 0) << m.ReplyMsg;
        Bytes got;
        for (int b = 0; b < 10; ++b) {
            Bytes blk(kBlock);
            BCK_MESSAGE r{};
            r.Buffer = blk.data();
            kms_sw_read_block(&r);
            if (r.ReplyCode != 0) break;
            got.insert(got.end(), blk.begin() + 64, blk.end());
        }
        kms_sw_close_saveset(&cl);
        expect_padded(got, stream, 0x00);
    }
    // No pipe stream: the source cannot be opened.
    uint64_t total = 0;
    char reply[2048] = "";
    EXPECT_EQ(write_data_to_KMS(3, &ti, nullptr, kBlock, &total, reply, sizeof reply), -3);
    EXPECT_STREQ(reply, "No data connection");
}

TEST_F(Stor, ClientResetFailsTheBackupWithoutClaimingItWhole) {
    std::string reply;
    Bytes stream = random_bytes(kData * 50, 7);
    EXPECT_EQ(stor("cut::none:17:LTO00017:64", stream, &reply, kData * 20 + 7), -1);
    EXPECT_EQ(reply.rfind("553 STOR Failed. ", 0), 0u) << reply;
    EXPECT_NE(reply.find("10054"), std::string::npos) << reply;
    EXPECT_TRUE(kms_stor_source_failed());
    const std::string l = slurp(lis + "cut.lis");
    EXPECT_NE(l.find(", Error: 553 STOR Failed."), std::string::npos) << l;
    // The segment file ends with the blocks that reached the tape.
    const std::string dat = slurp(lis + "cut.dat");
    EXPECT_EQ(dat.back(), '\n');
    // The media server never saw a close: a reader finds the saveset ended, not whole.
    EXPECT_EQ(end_code("cut"), KMS_RC_EOD2);
    EXPECT_EQ(vuda_value("gv_kms_eom_Tape0"), "READY");
}

// The library's own volume fills up under the backup: the STOR fails with
// the library's reply and its catalogue claims nothing. (The simulator then
// cannot record the segment's end either; it stays "writing" until logout.)
TEST_F(Stor, FullTapeVolumeFailsTheBackupUncommitted) {
    const std::string tape = dir.file("vtl") + "/tapes/LTO00050";
    kltest::TmpfsMount mount(tape, 1);
    if (!mount.ok()) GTEST_SKIP() << mount.why();
    ASSERT_EQ(simctl({"add-tape", "LTO00050", std::to_string(kBlock)}), 0);
    ASSERT_EQ(simctl({"load", "Tape0", "LTO00050"}), 0);
    const Bytes stream = random_bytes(kData * 400, 19);  // 1.6 MiB of blocks
    std::string reply;
    EXPECT_EQ(stor("vol::none:50:LTO00050:64", stream, &reply), -1);
    EXPECT_NE(reply.find("No space left on device"), std::string::npos) << reply;
    EXPECT_FALSE(kms_stor_source_failed());
    EXPECT_EQ(vuda_value("gv_kms_eom_Tape0"), "READY");
    // The catalogue tells the same: a summary with the error, no whole saveset.
    const std::string l = slurp(lis + "vol.lis");
    EXPECT_NE(l.find(", Error: "), std::string::npos) << l;
    EXPECT_NE(l.find("No space left on device"), std::string::npos) << l;
}

// A catalogue volume that is full: the backup fails with the write error of
// the list file instead of claiming a catalogue it lost, the saveset is not
// committed, and with room again the same backup succeeds.
TEST_F(Stor, FullCatalogueVolumeFailsTheBackupUncommitted) {
    kltest::TmpfsMount mount(lis, 1);
    if (!mount.ok()) GTEST_SKIP() << mount.why();
    kltest::fill_volume(lis + "filler");
    const Bytes stream = random_bytes(kData * 5, 9);
    std::string reply;
    EXPECT_EQ(stor("full::none:17:LTO00017:64", stream, &reply), -1);
    EXPECT_EQ(reply, "Write Error - Cannot Write the List file: No space left on device");
    EXPECT_FALSE(kms_stor_source_failed());
    EXPECT_EQ(end_code("full"), KMS_RC_EOD2);
    EXPECT_EQ(vuda_value("gv_kms_eom_Tape0"), "READY");

    std::filesystem::remove(lis + "filler");
    ASSERT_EQ(stor("full::none:17:LTO00017:64", stream, &reply), 0) << reply;
    EXPECT_EQ(summary_checksum("full"), std::to_string(adler(stream)));
    EXPECT_EQ(end_code("full"), KMS_RC_EOD);
}

TEST_F(Stor, AborEndsAWaitTheOperatorNeverAnswers) {
    ASSERT_EQ(simctl({"set-tape", "LTO00017", "capacity=2"}), 0);
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    int polls_seen = 0;
    EXPECT_EQ(stor("ab::none:17:LTO00017:64", random_bytes(kData * 6, 8), &reply, -1,
                   [&](int control) {
                       // The worker waits for the next label; let it poll a while, then ABOR.
                       for (int i = 0; i < 2000 && vuda_value("gv_kms_eom_Tape0") != "EOM"; ++i) usleep(5000);
                       polls_seen = vuda_value("gv_kms_eom_Tape0") == "EOM";
                       usleep(200000);
                       (void)!write(control, "ABOR\r\n", 6);
                   }),
              -1);
    EXPECT_EQ(polls_seen, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(reply.find("ended by the client"), std::string::npos) << reply;
    EXPECT_EQ(vuda_value("gv_kms_eom_Tape0"), "READY");
    // The two blocks on the full tape are in the segment file; no trailer was written.
    const std::string dat = slurp(lis + "ab.dat");
    EXPECT_EQ(dat.substr(dat.find('\n') + 1), "17:0:1:LTO00017:2\n");
    BCK_MESSAGE t{};
    kms_call(KmsOp::ReadTapeTrailer, &t);
    EXPECT_NE(t.ReplyCode, 0u);
}

// The block that meets the end of media is written while the next one is
// received. A client that then sends nothing more but keeps the data
// connection open must not hold the STOR when the tape change fails or is
// ended by ABOR, whichever side sees the ABOR first.
TEST_F(Stor, FailedTapeChangeEndsTheStorWhileTheClientHoldsTheDataConnection) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // empty: no operator, the client sends ABOR
        std::vector<const char*> replies;  // one of them
    } cases[] = {
        {"brk", {"LTO00018", "BREAK"}, {"553 STOR Failed. BREAK"}},
        {"abor", {}, {"520 Operation aborted", "ended by the client"}},
    };
    for (int round = 0; round < 3; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            const std::string id = std::to_string(17 + round), tape = std::string("T") + c.name + "000" + id;
            ASSERT_EQ(simctl({"add-tape", tape, std::to_string(kBlock), "2"}), 0);
            ASSERT_EQ(simctl({"load", "Tape0", tape}), 0);
            std::unique_ptr<Operator> op;
            if (!c.answers.empty()) op = std::make_unique<Operator>(dir.file("op.out"), c.answers);
            auto abor = [&](int control) {
                if (op) return;
                for (int i = 0; i < 2000 && vuda_value("gv_kms_eom_Tape0") != "EOM"; ++i) usleep(5000);
                usleep(50000);
                (void)!write(control, "ABOR\r\n", 6);
            };
            const auto start = std::chrono::steady_clock::now();
            std::string reply;
            // Blocks handed on at once and a part of more: the receive waits for the rest.
            EXPECT_EQ(stor(std::string(c.name) + "::none:17:" + tape + ":64", random_bytes(kData * 200 + kData / 2, 12),
                           &reply, -1, abor, true),
                      -1);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
            bool known = false;
            for (const char* r : c.replies) known = known || reply.find(r) != std::string::npos;
            EXPECT_TRUE(known) << reply;
            EXPECT_EQ(vuda_value("gv_kms_eom_Tape0"), "READY");
            const std::string dat = slurp(lis + c.name + ".dat");
            EXPECT_EQ(dat.substr(dat.find('\n') + 1), id + ":0:1:" + tape + ":2\n");
        }
}

TEST_F(Stor, TrailerRefusedForMoreActiveSavesLeavesTheStorSuccessful) {
    kltest::SecondWriter other([] {
        BCK_MESSAGE m{};
        m.OpenMode = KMS_OPEN_WRITE;
        cm_copy_field(m.SavesetName, "other");
        return kms_sw_open_saveset(&m) == 0;
    });
    ASSERT_TRUE(other.ready());
    std::string reply;
    EXPECT_EQ(stor("mine::none:17:LTO00017:64", random_bytes(10000, 9), &reply), 0) << reply;
}

TEST_F(Stor, BadArgumentsAreRefusedBeforeTheTapeIsTouched) {
    const std::string long_name(1025, 'n'), long_label(257, 'l'), name300(300, 'n');
    struct Case {
        std::string args;
        const char* reply;
    } cases[] = {
        {"", "Missing saveset name"},
        {"s", "Could not get the interpreter"},
        {"s:info", "Could not get the interpreter"},
        {"s::none:x17:LTO00017:64", "Invalid tape ID [x17]"},
        {"s::none:-1:LTO00017:64", "Invalid tape ID"},
        {"s::none:17:LTO00017:6x4", "Invalid socket buffer size"},
        {long_name + "::none:17:L:64", "longer than 1024"},
        {name300 + "::none:17:L:64", "longer than 255"},
        {"s::none:17:" + long_label + ":64", "Label longer than 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 40));
        std::vector<char> buf(16384);
        EXPECT_EQ(vuza_kms_stor_i(&ti, c.args.c_str(), buf.data(), buf.size()), -1);
        EXPECT_NE(std::string(buf.data()).find(c.reply), std::string::npos) << buf.data();
    }
    EXPECT_TRUE(std::filesystem::is_empty(lis));
}

}  // namespace
