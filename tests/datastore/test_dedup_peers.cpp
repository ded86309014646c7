// Hostile and broken peers on both sides of the DedupService interface: the
// real server refusing bad calls, and the connector facing servers that
// answer garbage, close mid-call, hang, or send short or over-long replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "DedupService.h"
#include "datastore/dedup_transport.h"
#include "datastore/i2dedup_client2.h"
#include "dedup_test_server.h"
#include "support/test_support.h"

namespace {

using apache::thrift::TApplicationException;
using namespace apache::thrift;

std::string sha1(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<const char*>(d), n);
}

// A raw generated client on its own connection.
struct RawClient {
    std::shared_ptr<transport::TTransport> transport;
    std::unique_ptr<i2dedup::DedupServiceClient> client;
    explicit RawClient(int port) {
        auto sock = std::make_shared<transport::TSocket>("127.0.0.1", port);
        sock->setRecvTimeout(20000);
        transport = std::make_shared<DedupFramedTransport>(sock);
        client = std::make_unique<i2dedup::DedupServiceClient>(std::make_shared<protocol::TBinaryProtocol>(transport));
        transport->open();
    }
    i2dedup::DedupServiceClient* operator->() { return client.get(); }
};

class DedupServerRefuses : public ::testing::Test {
protected:
    DedupServerRefuses() : server_(dir_.file("repo"), dir_.file("server.log")) {}
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", kltest::read_file(dir_.file("server.log")).c_str());
    }
    kltest::TempDir dir_;
    kltest::DedupServerProcess server_;
};

// Each call here uses a session id that the server must reject: an id never handed out, a session
// of the wrong kind, a closed session, or a session that belongs to another connection.
TEST_F(DedupServerRefuses, CallsOutsideTheirSession) {
    RawClient c(server_.port());
    std::string out;
    // 12345 was never returned by a start call on this connection, so recover and append raise the
    // declared SessionNotFound rather than a generic application error.
    EXPECT_THROW(c->recover(out, 12345, 100), i2dedup::SessionNotFound) << "recover on an unknown session";
    EXPECT_THROW(c->append(12345, "x"), i2dedup::SessionNotFound) << "append on an unknown session";
    // w is a write session; recover is accepted only on sessions opened with startRecover.
    const int32_t w = c->startDedupWithOverwrite("obj");
    EXPECT_THROW(c->recover(out, w, 100), i2dedup::SessionNotFound) << "recover on a write session";
    c->close(w);
    // r is a read session, so the write-side calls append and testHashes are refused for it.
    const int32_t r = c->startRecover("obj");
    EXPECT_THROW(c->append(r, "x"), i2dedup::SessionNotFound) << "append on a read session";
    EXPECT_THROW(c->testHashes(out, r, std::string(20, 'a')), i2dedup::SessionNotFound);
    c->close(r);
    // The first close removed the session, so closing the same id again finds nothing.
    EXPECT_THROW(c->close(r), i2dedup::SessionNotFound) << "a closed session is gone";
    // A session belongs to its connection.
    const int32_t w2 = c->startDedupWithOverwrite("obj2");
    // A second connection cannot use w2, even though w2 is still open on c.
    RawClient other(server_.port());
    EXPECT_THROW(other->testHashes(out, w2, std::string(20, 'a')), i2dedup::SessionNotFound);
}

TEST_F(DedupServerRefuses, BadHashesAndDataAreRefused) {
    RawClient c(server_.port());
    std::string bits;
    const int32_t w = c->startDedupWithOverwrite("obj");
    // 21 bytes is not a whole number of 20-byte digests. The server refuses this with a
    // TApplicationException, not a declared exception.
    EXPECT_THROW(c->testHashes(bits, w, std::string(21, 'a')), TApplicationException) << "21 bytes of hashes";
    const std::string chunk(5000, 'q');
    // Two concatenated 20-byte digests ask about two chunks.
    c->testHashes(bits, w, sha1(chunk) + sha1("other"));
    ASSERT_EQ(bits.size(), 1u);
    // The reply holds one bit per hash, most significant bit first. Two new chunks set the top two
    // bits, 0b11000000 = 0xC0, and up to eight hashes fit in one byte.
    EXPECT_EQ(static_cast<uint8_t>(bits[0]), 0xC0) << "both chunks are new";
    // The bytes hash to a different SHA-1 than the chunk the server is waiting for, so they are
    // refused. The session survives this, as the next append shows.
    EXPECT_THROW(c->append(w, "not the chunk"), TApplicationException) << "data that does not match its digest";
    c->append(w, chunk);
    // "other" was asked for and never sent: the close fails, nothing stored.
    EXPECT_THROW(c->close(w), TApplicationException);
    i2dedup::ObjectMetadata md;
    // The failed close committed nothing under "obj".
    EXPECT_THROW(c->getObjectMetadata(md, "obj"), i2dedup::ObjectNotFound);
    EXPECT_THROW(c->append(w, "x"), i2dedup::SessionNotFound) << "the failed close ended the session";
}

TEST_F(DedupServerRefuses, RepeatsAreAskedForOnceAndCountedOnce) {
    RawClient c(server_.port());
    std::string bits;
    const std::string a(3000, 'a'), b(4000, 'b');
    const int32_t w = c->startDedupWithOverwrite("obj");
    // The third digest repeats the first. Its bit stays 0, so the byte is still 0xC0, and only a
    // and b are wanted.
    c->testHashes(bits, w, sha1(a) + sha1(b) + sha1(a));
    ASSERT_EQ(bits.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(bits[0]), 0xC0) << "the repeat inside the object is not asked for";
    // The two append requests are both sent before either reply is read. The server has to answer
    // pipelined requests in order.
    c->send_append(w, a);
    c->send_append(w, b);
    c->recv_append();
    c->recv_append();
    // A later testHashes in the same session sees b as already stored, so its bit is 0 and the
    // byte is 0x00.
    c->testHashes(bits, w, sha1(b));
    EXPECT_EQ(static_cast<uint8_t>(bits[0]), 0x00);
    // closeKv commits the object and stores the key INFO with the value "tags" alongside it.
    c->closeKv(w, "INFO", "tags");
    i2dedup::ObjectMetadata md;
    c->getObjectMetadata(md, "obj");
    // The totals count every chunk the object references, repeats included: a, b, a, b gives 4
    // chunks and 14000 bytes. The "new" fields count only the two chunks actually stored: 3000 +
    // 4000 = 7000 bytes.
    EXPECT_EQ(md.totalChunks, 4);
    EXPECT_EQ(md.newChunks, 2);
    EXPECT_EQ(md.totalBytes, 3000 + 4000 + 3000 + 4000);
    EXPECT_EQ(md.newBytes, 7000);
    i2dedup::KvGetResult kv;
    c->objectKvGet(kv, "obj", "INFO");
    EXPECT_EQ(kv.value, "tags");
    const int32_t r = c->startRecover("obj");
    std::string data;
    // The 1 MiB limit is larger than the 14000-byte object, so one recover returns it whole, in
    // hash order.
    c->recover(data, r, 1 << 20);
    EXPECT_EQ(data, a + b + a + b);
}

TEST_F(DedupServerRefuses, OneWriterPerNameAndNoReaderWhileWriting) {
    RawClient c1(server_.port()), c2(server_.port());
    // This makes sure "obj" exists, so that the later startRecover has an object to open.
    c1->close(c1->startDedupWithOverwrite("obj"));
    const int32_t w = c1->startDedupWithOverwrite("obj");
    // While c1 holds a write session on obj, c2 cannot start either kind of writer, and cannot
    // start a reader.
    EXPECT_THROW(c2->startDedupWithOverwrite("obj"), TApplicationException);
    EXPECT_THROW(c2->startDedup("obj"), TApplicationException);
    EXPECT_THROW(c2->startRecover("obj"), TApplicationException);
    c1->close(w);
    // Once the writer has closed, a reader can open the object again.
    c2->close(c2->startRecover("obj"));
}

// The library's message budget (100 MB) applies per message, not per
// connection: a long backup or restore on one connection goes through.
TEST_F(DedupServerRefuses, MoreThan100MBOnOneConnection) {
    RawClient c(server_.port());
    const std::string mib(1 << 20, 'm');
    for (int i = 0; i < 110; ++i) c->appendToLogging(1, mib);  // 110 MB of requests
    // 110 MB of replies: one object of 4 MiB read again and again.
    std::string data(4 << 20, '\0');
    // The buffer gets a byte pattern computed from each position instead of one repeated byte.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 7 ^ i >> 16);
    const int32_t w = c->startDedupWithOverwrite("big");
    std::string hashes, bits;
    // 4 MiB / 64 KiB = 64 pieces. So hashes is 64 × 20 = 1280 bytes, and the reply is 8 bytes of
    // bits.
    for (size_t pos = 0; pos < data.size(); pos += 65536) hashes += sha1(data.substr(pos, 65536));
    c->testHashes(bits, w, hashes);
    for (size_t pos = 0, i = 0; pos < data.size(); pos += 65536, ++i)
        if (bits[i / 8] & (0x80 >> (i % 8))) c->append(w, data.substr(pos, 65536));
    c->close(w);
    const int32_t r = c->startRecover("big");
    std::string piece;
    // 28 reads of 4 MiB come to 112 MiB of replies on one connection.
    for (int round = 0; round < 28; ++round) {
        size_t got = 0;
        // Reads in kDedupReadPiece steps until an empty reply marks the end of the object.
        do {
            c->recover(piece, r, kDedupReadPiece);
            got += piece.size();
        } while (!piece.empty());
        ASSERT_EQ(got, data.size()) << "round " << round;
        // rewind restarts the same read session at the beginning, so no new session is opened for
        // each round.
        c->rewind(r);
    }
}

// --------------------------------------------------------------- bad servers

// A DedupService that answers what the test asks of it.
class FakeHandler : public i2dedup::DedupServiceIf {
public:
    // testHashes ignores the digests it receives and answers this many 0xFF bytes. Every hash
    // looks wanted, and the reply length can be set wrong on purpose.
    size_t test_bytes = 0;     // length of every testHashes reply
    size_t recover_bytes = 0;  // length of every recover reply
    // Counts down once per data reply. When it reaches 0, every later recover returns empty, which
    // ends the read.
    int recover_replies = -1;  // replies with data before the empty one (-1: no end)
    // These are atomic because the handler runs on server threads while the test thread reads the
    // counters.
    std::atomic<int> skips{0};
    std::atomic<int64_t> skipped{0};
    void getRepoLabel(std::string& out) override { out = "fake"; }
    void appendToLogging(int32_t, const std::string&) override {}
    void flushData() override {}
    std::function<void()> fail_start;  // thrown from the start methods when set
    int32_t startDedup(const std::string&) override { return start(); }
    int32_t startDedupWithOverwrite(const std::string&) override { return start(); }
    // Every start method returns session 7 unless fail_start throws; no other method checks the
    // id.
    int32_t start() {
        if (fail_start) fail_start();
        return 7;
    }
    void testHashes(std::string& out, int32_t, const std::string&) override { out.assign(test_bytes, '\xff'); }
    void append(int32_t, const std::string&) override {}
    int32_t startRecover(const std::string&) override { return start(); }
    void recover(std::string& out, int32_t, int32_t) override {
        if (recover_replies == 0) return out.clear();
        if (recover_replies > 0) --recover_replies;
        out.assign(recover_bytes, 'r');
    }
    // Records how many remote skips arrived and their total length, so a test can see what the
    // connector left to the server.
    void skip(int32_t, int64_t n) override {
        ++skips;
        skipped += n;
    }
    void rewind(int32_t) override {}
    void close(int32_t) override {}
    void closeKv(int32_t, const std::string&, const std::string&) override {}
    void cleanup() override {}
    void getObjectMetadata(i2dedup::ObjectMetadata&, const std::string&) override {}
    void objectKvGet(i2dedup::KvGetResult&, const std::string&, const std::string&) override {}
};

// Serves a FakeHandler in-process on a kernel-chosen loopback port, using framed transport and the
// binary protocol, the same stack the connector talks to.
class FakeServer {
public:
    explicit FakeServer(std::shared_ptr<FakeHandler> h) {
        socket_ = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
        server_ =
            std::make_unique<server::TThreadedServer>(std::make_shared<i2dedup::DedupServiceProcessor>(h), socket_,
                                                      std::make_shared<transport::TFramedTransportFactory>(),
                                                      std::make_shared<protocol::TBinaryProtocolFactory>());
        // serve blocks until stop, so it runs on its own thread.
        thread_ = std::thread([this] { server_->serve(); });
        // The listening socket is only created inside serve. This polls up to 500 × 10 ms = 5 s
        // for its descriptor before reading the port.
        for (int i = 0; i < 500 && socket_->getSocketFD() < 0; ++i) usleep(10000);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        // Port 0 was requested, so the real port is read back from the bound socket.
        getsockname(socket_->getSocketFD(), reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~FakeServer() {
        // stop makes serve return, so the join that follows can finish.
        server_->stop();
        thread_.join();
    }
    int port = 0;

private:
    std::shared_ptr<transport::TServerSocket> socket_;
    std::unique_ptr<server::TThreadedServer> server_;
    std::thread thread_;
};

// A TCP peer that does `act` with each accepted connection.
class RawPeer {
public:
    // Garbage replies with bytes that are not a Thrift reply. CloseAfterRequest reads the request,
    // then closes without replying. NeverAccept listens but never accepts, so the connection waits
    // in the backlog unanswered.
    enum class Act { Garbage, CloseAfterRequest, NeverAccept };
    explicit RawPeer(Act act) : act_(act) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // sin_port stays 0, so the kernel picks a free port, which getsockname reports.
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("raw peer");
        port = ntohs(sa.sin_port);
        // NeverAccept has no accepting thread at all.
        if (act_ != Act::NeverAccept) thread_ = std::thread([this] { run(); });
    }
    ~RawPeer() {
        // Setting stop_ and then shutting the socket down wakes a blocked accept4, so run returns
        // and the join finishes.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port = 0;

private:
    void run() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // After the shutdown in the destructor, accept4 fails and the loop ends.
            if (c < 0) return;
            char buf[4096];
            timeval tv{2, 0};
            // The 2-second receive timeout keeps a client that sends nothing from holding this
            // thread indefinitely.
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // The peer answers only after a request has arrived, so the client is already in the
            // middle of a call when the junk or the close reaches it.
            if (::recv(c, buf, sizeof buf, 0) > 0 && act_ == Act::Garbage) {
                const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n\x00\x00\x00\x05zz";
                (void)!::send(c, junk, sizeof junk, MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }
    Act act_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class DedupBadServer : public ::testing::Test {
protected:
    // The collected messages are cleared, and logging is routed to the sink that
    // dedup_last_error_message reads. TearDown calls vuza_quillon_fini after every test.
    void SetUp() override {
        dedup_clear_messages();
        dedup_set_log_sink(dedup_worker_log_sink);
    }
    void TearDown() override { vuza_quillon_fini(nullptr, nullptr, nullptr); }
    // The substring check used by every message assertion below.
    static bool has(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }
};

TEST_F(DedupBadServer, BrokenPeersGiveTransportTexts) {
    struct Case {
        const char* name;
        RawPeer::Act act;
        const char* message;  // part of the error-level message
    };
    const Case cases[] = {
        {"Garbage", RawPeer::Act::Garbage, "transport-level error"},
        {"ClosesMidCall", RawPeer::Act::CloseAfterRequest, "transport-level error"},
        {"NeverAnswers", RawPeer::Act::NeverAccept, "upstream server ran into timeout"},
    };
    // Shortens the dedup receive wait to 300 ms, so the NeverAnswers case fails quickly instead of
    // waiting the default.
    kltest::ScopedEnv wait("KL_WAIT_DEDUP_RECV_MS", "300");
    for (const Case& c : cases) {
        RawPeer peer(c.act);
        // Cleared per case, so the texts checked next come only from this peer.
        dedup_clear_messages();
        dedup_set_server("127.0.0.1", peer.port);
        EXPECT_NE(vuza_quillon_open("obj", false), 0) << c.name;
        EXPECT_TRUE(has(dedup_last_error_message(), c.message)) << c.name << ": " << dedup_last_error_message();
        EXPECT_TRUE(has(dedup_last_exception_text(), "error while starting send with upstream"))
            << c.name << ": " << dedup_last_exception_text();
        // A failed open leaves no client attached.
        EXPECT_EQ(vuza_quillon_struct()->client, nullptr) << c.name;
    }
}

TEST_F(DedupBadServer, ShortTestHashesReplyIsAnError) {
    auto h = std::make_shared<FakeHandler>();
    FakeServer fake(h);
    dedup_set_server("127.0.0.1", fake.port);
    ASSERT_EQ(vuza_quillon_open("obj", false), 0) << dedup_last_exception_text();
    // Nine 64 KiB chunks at one bit per hash need ceil(9 / 8) = 2 bytes, so a 1-byte reply is
    // short.
    std::vector<uint8_t> zeros(65536 * 9, 0);  // nine chunks: two bytes of bits needed
    h->test_bytes = 1;
    const DedupCounters before = vuza_quillon_struct()->counters;
    // The write itself accepts all the bytes. The short reply only surfaces at close_write, when
    // the flush sends the hashes.
    ASSERT_EQ(vuza_quillon_write(zeros.data(), zeros.size()), zeros.size());
    EXPECT_EQ(vuza_quillon_close_write(), -1);
    EXPECT_TRUE(has(dedup_last_exception_text(), "testHashes returned 1 bytes for 9 hashes"))
        << dedup_last_exception_text();
    EXPECT_TRUE(has(dedup_last_exception_text(), "error while flushing to upstream"));
    const DedupCounters& after = vuza_quillon_struct()->counters;
    // Neither sent nor known chunks were counted from the rejected reply.
    EXPECT_EQ(after.chunks_sent + after.chunks_known, before.chunks_sent + before.chunks_known)
        << "nothing counted from a bad reply";
}

TEST_F(DedupBadServer, OverlongRecoverReplyIsAnError) {
    auto h = std::make_shared<FakeHandler>();
    // The reply is one byte longer than the piece the connector asks for, and the connector
    // refuses it.
    h->recover_bytes = kDedupReadPiece + 1;
    FakeServer fake(h);
    dedup_set_server("127.0.0.1", fake.port);
    ASSERT_EQ(vuza_quillon_open("obj", true), 0) << dedup_last_exception_text();
    std::vector<char> buf(1000);
    // The read returns 0 bytes but eof stays false, which separates an error from the end of the
    // data.
    EXPECT_EQ(vuza_quillon_read(buf.data(), buf.size()), 0u);
    EXPECT_FALSE(vuza_quillon_eof());
    EXPECT_TRUE(
        has(dedup_last_error_message(), "Failed to recover data from upstream.Exception caught: recover returned"))
        << dedup_last_error_message();
}

// skip within the read buffer makes no remote call; beyond it, the server
// skips what the buffer did not hold. The end shows only after the buffered
// bytes were read.
TEST_F(DedupBadServer, SkipAndEndUseTheReadBuffer) {
    auto h = std::make_shared<FakeHandler>();
    h->recover_bytes = 1000;
    // The fake sends one 1000-byte reply, then empty ones.
    h->recover_replies = 1;
    FakeServer fake(h);
    dedup_set_server("127.0.0.1", fake.port);
    ASSERT_EQ(vuza_quillon_open("obj", true), 0) << dedup_last_exception_text();
    std::vector<char> buf(4000);
    // This read fetches the 1000-byte reply and consumes 10 bytes, leaving 990 buffered.
    ASSERT_EQ(vuza_quillon_read(buf.data(), 10), 10u);
    // 100 bytes fit in the 990 buffered, leaving 890, with no call to the server.
    ASSERT_EQ(vuza_quillon_skip(100), 0);
    EXPECT_EQ(h->skips, 0) << "skip within the buffer";
    // The 890 buffered bytes are dropped, and the server is asked to skip the remaining 1000 − 890
    // = 110.
    ASSERT_EQ(vuza_quillon_skip(1000), 0);
    EXPECT_EQ(h->skips, 1);
    EXPECT_EQ(h->skipped, 1000 - 890) << "the server skips only what was not buffered";
    // Re-arms one more data reply, after which the counter is 0 again.
    h->recover_replies = 1;
    // Fetches a fresh 1000-byte reply and returns 10 bytes, leaving 990 buffered. The next recover
    // would come back empty.
    ASSERT_EQ(vuza_quillon_read(buf.data(), 10), 10u);
    EXPECT_FALSE(vuza_quillon_eof());
    // Only the 990 buffered bytes come back; the empty recover that follows sets eof.
    EXPECT_EQ(vuza_quillon_read(buf.data(), buf.size()), 990u);
    EXPECT_TRUE(vuza_quillon_eof());
}

// Each declared exception the server sends becomes its own message and
// last-error text.
TEST_F(DedupBadServer, DeclaredExceptionsOfTheServer) {
    struct Case {
        const char* name;
        bool reading;
        std::function<void()> fail;
        const char* message;    // part of the error-level message
        const char* exception;  // part of the last-error text
    };
    const Case cases[] = {
        {"TooManySessions", false, [] { throw i2dedup::TooManySessionsException(); },
         ": Dedup server detected a session problem", "[TooManySessionsException] error while starting send"},
        {"EmergencyState", false,
         [] {
             i2dedup::Tq4EmergencyStateException e;
             e.message = "disk full";
             throw e;
         },
         ": Tq4 emergency state. disk full", "[Tq4EmergencyStateException] error while starting send"},
        {"ChunkNotFound", true,
         [] {
             i2dedup::ChunkNotFoundException e;
             e.pageId = 7;
             throw e;
         },
         ": Dedup server detected a data problem. pageId=7",
         "[ChunkNotFoundException - 7] error while starting receive"},
        {"DataCorruption", true, [] { throw i2dedup::DataCorruptionException(); },
         ": Dedup server detected a data corruption problem", "[DataCorruptionException] error while starting receive"},
        {"Undeclared", false, [] { throw std::runtime_error("handler broke"); },
         ": error while starting send with upstream: handler broke",
         "[TApplicationException - handler broke] error while starting send with upstream"},
    };
    // One fake server serves all the cases. Only fail_start changes, so each open reaches start()
    // and throws from it.
    auto h = std::make_shared<FakeHandler>();
    FakeServer fake(h);
    dedup_set_server("127.0.0.1", fake.port);
    for (const Case& c : cases) {
        dedup_clear_messages();
        // A reading open goes through startRecover; a writing open goes through a startDedup
        // method. Both call start().
        h->fail_start = c.fail;
        EXPECT_NE(vuza_quillon_open("obj", c.reading), 0) << c.name;
        EXPECT_TRUE(has(dedup_last_error_message(), c.message)) << c.name << ": " << dedup_last_error_message();
        EXPECT_TRUE(has(dedup_last_exception_text(), c.exception)) << c.name << ": " << dedup_last_exception_text();
    }
}

}  // namespace
