// kl_dedup_server: the dedup store server. Answers the DedupService calls of
// the worker's dedup connector over TCP (framed transport, binary protocol,
// one thread per connection) from an on-disk repository (dedup_repo.h).
//
// Sessions belong to the connection that opened them: a conid used on
// another connection is not found, and a write session whose connection
// ends before its close is discarded, never committed half.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "DedupService.h"
#include "common/cli.h"
#include "common/common.h"
#include "common/version.h"
#include "datastore/dedup_transport.h"
#include "tools/dedup_server/dedup_repo.h"

using apache::thrift::TApplicationException;

namespace {

// Largest chunk that append accepts; an empty chunk is refused as well.
constexpr size_t kMaxChunk = 65536;
// A recover asking for more than this gets at most this many bytes, and fewer only at the end of
// the object.
constexpr int32_t kMaxRecover = 8 << 20;  // bytes per recover call, below the 16 MB frame limit
constexpr size_t kMaxHashes = 4096;       // digests per testHashes call
constexpr size_t kMaxNameLen = 4096;      // object names and kv texts
// Limit for the value of closeKv; its key is held to kMaxNameLen.
constexpr size_t kMaxValueLen = 1 << 20;

// The format attribute lets the compiler check the arguments of every call against the format.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats the message and the local-time stamp before taking the lock, so threads contend only for
// the write to standard error and lines from different connections do not interleave.
void logf(const char* fmt, ...) {
    static std::mutex m;
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    cm_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    char stamp[32];
    const time_t now = time(nullptr);
    tm t;
    localtime_r(&now, &t);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
    std::lock_guard<std::mutex> lock(m);
    std::fprintf(stderr, "%s kl_dedup_server: %s\n", stamp, line);
}

[[noreturn]] void refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs the reason and ends the current call with a TApplicationException of kind INTERNAL_ERROR
// carrying the text, which Thrift returns to the client as the failure of that call; used for
// malformed requests and failures with no declared exception.
[[noreturn]] void refuse(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    cm_vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    logf("refused: %s", text);
    throw TApplicationException(TApplicationException::INTERNAL_ERROR, text);
}

// What all connections share: the repository, the session count and the
// names being written.
struct Shared {
    DedupRepo repo;
    std::string label;
    // Replaced by main with the --max-sessions value.
    int max_sessions = 64;
    // Atomic so handlers on different threads draw distinct conids without the mutex; because
    // conids are unique across connections, a conid from another connection misses in this
    // handler's own session map.
    std::atomic<int32_t> next_conid{1};
    // Guards sessions and writing together.
    std::mutex m;
    // Open sessions of all connections; raised in add_session and lowered in release.
    int sessions = 0;
    // Names with an open write session: start_write refuses a second writer and startRecover
    // refuses to read such a name.
    std::set<std::string> writing;
};

// One struct for both kinds of session; write selects which half is used.
struct Session {
    bool write = false;
    std::string name;
    // Seconds at add_session; finish turns it into the record's runtime.
    time_t started = 0;
    // Write session.
    bool overwrite = false;
    std::vector<Digest> digests;                            // every chunk, in order
    std::unordered_map<Digest, ChunkLoc, DigestHash> locs;  // where each distinct chunk known so far is
    std::unordered_set<Digest, DigestHash> asked;           // chunks this session asked for
    std::deque<Digest> awaiting;                            // asked for, data not yet received
    std::unique_ptr<PackWriter> pack;                       // data of the new chunks
    // Counts only chunks received through append, not chunks found in the repository or repeated
    // in the session.
    int64_t new_bytes = 0;
    int64_t new_chunks = 0;
    // Read session.
    ObjectRecord rec;
    // Prefix sums of the chunk sizes: sizes 100 and 150 give {0, 100, 250}, so the object is 250
    // bytes.
    std::vector<uint64_t> starts;  // offset of each chunk; starts.back() = size
    // Read position in the object, moved by recover, skip and rewind.
    uint64_t pos = 0;
    // SIZE_MAX means no chunk is loaded yet; rewind and skip keep the cache, so returning into the
    // same chunk needs no disk read.
    size_t cached = SIZE_MAX;  // index of the chunk in `data`
    std::string data;
};

class DedupHandler : public i2dedup::DedupServiceIf {
public:
    // One handler per connection, built by HandlerFactory; sessions_ belongs to that connection's
    // thread alone.
    DedupHandler(Shared* sh, std::string peer) : sh_(sh), peer_(std::move(peer)) {
        logf("%s: connected", peer_.c_str());
    }
    // Runs when the connection ends. Each open session is released, freeing its slot and its name,
    // and a write session's record is never stored, since only finish calls store_object.
    ~DedupHandler() override {
        for (auto& [conid, s] : sessions_) {
            if (s.write)
                logf("%s: write session %d of %s discarded: connection ended before close", peer_.c_str(), conid,
                     s.name.c_str());
            release(s);
        }
        logf("%s: disconnected", peer_.c_str());
    }

    void getRepoLabel(std::string& out) override { out = sh_->label; }

    void appendToLogging(const int32_t level, const std::string& msg) override {
        // Only levels 0 to 3 are accepted; the message is cut to 512 characters in the log.
        if (level < 0 || level > 3) throw i2dedup::UnsupportedLogMessageLevel();
        logf("%s: client log %d: %.512s", peer_.c_str(), level, msg.c_str());
    }

    void flushData() override {}  // every call that stores data has flushed it already
    void cleanup() override {}

    int32_t startDedup(const std::string& name) override { return start_write(name, false); }
    int32_t startDedupWithOverwrite(const std::string& name) override { return start_write(name, true); }

    // Takes n 20-byte digests and answers a bitmap, one bit per digest, most significant bit
    // first: with 10 digests the answer is 2 bytes and digest 9 sets 0x40 of byte 1. A bit is set
    // only for a digest neither in the index nor seen before in this session, so no chunk is asked
    // twice. Every digest, repeats included, is appended to the object's chunk order.
    void testHashes(std::string& out, const int32_t conid, const std::string& hashes) override {
        Session& s = session(conid, true);
        // Both checks run before any digest is recorded, so a refused call leaves the session
        // unchanged.
        if (hashes.size() % 20 != 0) refuse("testHashes: %zu bytes of hashes is not a multiple of 20", hashes.size());
        const size_t n = hashes.size() / 20;
        if (n > kMaxHashes) refuse("testHashes: %zu hashes, at most %zu per call", n, kMaxHashes);
        out.assign((n + 7) / 8, '\0');
        for (size_t i = 0; i < n; ++i) {
            Digest d;
            std::memcpy(d.data(), hashes.data() + 20 * i, 20);
            s.digests.push_back(d);
            if (s.asked.count(d) || s.locs.count(d)) continue;  // new at its first occurrence only
            ChunkLoc loc;
            // A known chunk costs no upload; its location is kept in the session so that finish
            // finds it without another index lookup.
            if (sh_->repo.find_chunk(d, &loc)) {
                s.locs[d] = loc;
                continue;
            }
            s.asked.insert(d);
            // awaiting keeps the order of the asks; append expects the data in that same order.
            s.awaiting.push_back(d);
            out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
        }
    }

    // Takes the data of the oldest chunk still awaited. The data must hash to exactly that digest,
    // so the client must send chunks in the order testHashes asked for them.
    void append(const int32_t conid, const std::string& data) override {
        Session& s = session(conid, true);
        if (s.awaiting.empty()) refuse("append: session %d has no chunk asked for", conid);
        if (data.empty() || data.size() > kMaxChunk) refuse("append: chunk of %zu bytes", data.size());
        const Digest& want = s.awaiting.front();
        if (sha1_of(data.data(), data.size()) != want)
            refuse("append: data does not match the digest %s asked for", digest_hex(want).c_str());
        std::string err;
        ChunkLoc loc;
        // The pack is created lazily, so a session whose chunks were all known hands store_object
        // a null pack.
        if (!s.pack) s.pack = sh_->repo.new_pack();
        // A failed write to the pack is reported as Tq4EmergencyStateException; the chunk stays at
        // the front of awaiting.
        if (s.pack->add(data.data(), data.size(), &loc, &err) != 0) {
            logf("%s: %s", peer_.c_str(), err.c_str());
            i2dedup::Tq4EmergencyStateException e;
            e.message = err;
            throw e;
        }
        // Set only after the add succeeded, so locs never points at data that was not written.
        s.locs[want] = loc;
        s.new_bytes += static_cast<int64_t>(data.size());
        ++s.new_chunks;
        s.awaiting.pop_front();
    }

    // Loads the record, builds the chunk starts and checks that each pack it uses exists. All
    // failures throw before add_session, so they take no session slot.
    int32_t startRecover(const std::string& name) override {
        check_name(name);
        {
            std::lock_guard<std::mutex> lock(sh_->m);
            if (sh_->writing.count(name)) refuse("startRecover: %s is being written", name.c_str());
        }
        Session s;
        std::string err;
        const int r = sh_->repo.load_object(name, &s.rec, &err);
        // Result 1 becomes ObjectNotFound; results 2 and -1 both become DataCorruptionException.
        if (r == 1) {
            i2dedup::ObjectNotFound e;
            e.objectId = name;
            throw e;
        }
        if (r != 0) {
            logf("%s: %s", peer_.c_str(), err.c_str());
            i2dedup::DataCorruptionException e;
            e.message = err;
            throw e;
        }
        s.starts.reserve(s.rec.locs.size() + 1);
        uint64_t off = 0;
        std::set<uint64_t> packs;
        // The packs set makes each pack id checked once; for a missing pack, i is the first chunk
        // of the object stored in it.
        for (size_t i = 0; i < s.rec.locs.size(); ++i) {
            s.starts.push_back(off);
            off += s.rec.locs[i].size;
            // A missing pack is reported now rather than in the middle of a restore.
            if (packs.insert(s.rec.locs[i].pack).second && !sh_->repo.has_pack(s.rec.locs[i].pack)) {
                // chunk_missing logs the name, so it is set before the throw.
                s.name = name;
                chunk_missing(s, i);
            }
        }
        s.starts.push_back(off);
        s.name = name;
        return add_session(std::move(s));
    }

    // Copies up to min(how_many, kMaxRecover) bytes from pos, crossing chunk boundaries and
    // reading each chunk through read_chunk, which checks its digest. The answer is shorter only
    // at the end of the object, and empty once pos has reached the end.
    void recover(std::string& out, const int32_t conid, const int32_t how_many) override {
        Session& s = session(conid, false);
        if (how_many <= 0) refuse("recover: %d bytes asked", how_many);
        const uint64_t want = static_cast<uint64_t>(std::min(how_many, kMaxRecover));
        const uint64_t size = s.starts.back();
        out.clear();
        while (out.size() < want && s.pos < size) {
            // Chunk holding pos: the last start not above it.
            const size_t i =
                static_cast<size_t>(std::upper_bound(s.starts.begin(), s.starts.end(), s.pos) - s.starts.begin()) - 1;
            // With starts {0, 100, 250} and pos 120, upper_bound stops at 250, index 2, so i is 1
            // and the copy begins 20 bytes into chunk 1; the loop test pos < size keeps i on a
            // real chunk.
            if (s.cached != i) {
                std::string err;
                const int r = sh_->repo.read_chunk(s.rec.digests[i], s.rec.locs[i], &s.data, &err);
                // Result 1 becomes ChunkNotFoundException; 2 and -1 become
                // DataCorruptionException.
                if (r == 1) chunk_missing(s, i);
                if (r != 0) {
                    logf("%s: %s", peer_.c_str(), err.c_str());
                    i2dedup::DataCorruptionException e;
                    e.message = err;
                    throw e;
                }
                s.cached = i;
            }
            const uint64_t in_chunk = s.pos - s.starts[i];
            const uint64_t k = std::min<uint64_t>(s.data.size() - in_chunk, want - out.size());
            out.append(s.data, in_chunk, k);
            s.pos += k;
        }
    }

    void skip(const int32_t conid, const int64_t n) override {
        Session& s = session(conid, false);
        if (n < 0) refuse("skip: %lld bytes", static_cast<long long>(n));
        // A skip past the end leaves pos at the object size, so the next recover returns nothing.
        s.pos = std::min<uint64_t>(s.pos + static_cast<uint64_t>(n), s.starts.back());
    }

    void rewind(const int32_t conid) override { session(conid, false).pos = 0; }

    void close(const int32_t conid) override { finish(conid, nullptr, nullptr); }
    void closeKv(const int32_t conid, const std::string& key, const std::string& value) override {
        // Checked before finish, so a refused closeKv leaves the session open.
        if (key.size() > kMaxNameLen || value.size() > kMaxValueLen) refuse("closeKv: key or value too long");
        finish(conid, &key, &value);
    }

    // version is always 1, and the software fields name this server's build; the counters and kvs
    // come from the stored record.
    void getObjectMetadata(i2dedup::ObjectMetadata& md, const std::string& name) override {
        ObjectRecord rec = load(name);
        md.version = 1;
        md.totalChunks = rec.total_chunks;
        md.newChunks = rec.new_chunks;
        md.totalBytes = rec.total_bytes;
        md.newBytes = rec.new_bytes;
        md.runtime = rec.runtime;
        md.ctime = rec.ctime;
        md.userCanceled = false;
        md.softwareVersion = kl_release_name;
        md.softwareGitId = kl_build_id;
        md.kvs = rec.kvs;
    }

    void objectKvGet(i2dedup::KvGetResult& out, const std::string& oid, const std::string& key) override {
        ObjectRecord rec = load(oid);
        auto it = rec.kvs.find(key);
        // A missing key gives an empty value, the same answer as a key stored with an empty value.
        out.value = it == rec.kvs.end() ? std::string() : it->second;
    }

private:
    void check_name(const std::string& name) {
        // Empty names and names longer than kMaxNameLen are refused.
        if (name.empty() || name.size() > kMaxNameLen) refuse("object name of %zu bytes", name.size());
    }

    // Only absence has its own exception here; a damaged record or any other failure becomes a
    // refusal, not DataCorruptionException.
    ObjectRecord load(const std::string& name) {
        check_name(name);
        ObjectRecord rec;
        std::string err;
        const int r = sh_->repo.load_object(name, &rec, &err);
        if (r == 1) {
            i2dedup::ObjectNotFound e;
            e.objectId = name;
            throw e;
        }
        if (r != 0) refuse("%s", err.c_str());
        return rec;
    }

    // pageId is the chunk's index in the object and checksum is its digest in hex.
    [[noreturn]] void chunk_missing(const Session& s, size_t i) {
        logf("%s: object %s: chunk %zu (%s) missing", peer_.c_str(), s.name.c_str(), i,
             digest_hex(s.rec.digests[i]).c_str());
        i2dedup::ChunkNotFoundException e;
        e.checksum = digest_hex(s.rec.digests[i]);
        e.pageId = static_cast<int32_t>(i);
        throw e;
    }

    // The name is reserved in writing before the session exists; when add_session throws, for
    // example at the session limit, the catch frees the name again so it does not stay blocked.
    int32_t start_write(const std::string& name, bool overwrite) {
        check_name(name);
        {
            std::lock_guard<std::mutex> lock(sh_->m);
            // One writer per object name at a time.
            if (sh_->writing.count(name)) refuse("start: %s is being written by another session", name.c_str());
            sh_->writing.insert(name);
        }
        Session s;
        s.write = true;
        s.name = name;
        s.overwrite = overwrite;
        try {
            return add_session(std::move(s));
        } catch (...) {
            std::lock_guard<std::mutex> lock(sh_->m);
            sh_->writing.erase(name);
            throw;
        }
    }

    // The count is checked and raised under the mutex, so concurrent starts on different
    // connections cannot exceed max_sessions; release lowers it.
    int32_t add_session(Session&& s) {
        {
            std::lock_guard<std::mutex> lock(sh_->m);
            if (sh_->sessions >= sh_->max_sessions) throw i2dedup::TooManySessionsException();
            ++sh_->sessions;
        }
        s.started = time(nullptr);
        const int32_t conid = sh_->next_conid.fetch_add(1);
        logf("%s: %s session %d for %s%s", peer_.c_str(), s.write ? "write" : "read", conid, s.name.c_str(),
             s.write && s.overwrite ? " (overwrite)" : "");
        sessions_.emplace(conid, std::move(s));
        return conid;
    }

    // Undoes add_session, and for a write session the reservation of start_write; called once per
    // session, from finish or from the destructor.
    void release(const Session& s) {
        std::lock_guard<std::mutex> lock(sh_->m);
        --sh_->sessions;
        if (s.write) sh_->writing.erase(s.name);
    }

    // Throws SessionNotFound for an unknown conid, one of another connection, or one of the other
    // kind, such as append on a read session.
    Session& session(int32_t conid, bool write) {
        auto it = sessions_.find(conid);
        if (it == sessions_.end() || it->second.write != write) {
            i2dedup::SessionNotFound e;
            e.conid = conid;
            throw e;
        }
        return it->second;
    }

    // The session is moved out and erased first, and the guard releases it when finish returns or
    // throws, so a refused close also ends the session. For a write session it builds the record
    // in chunk order from locs and stores it together with the pack.
    void finish(int32_t conid, const std::string* key, const std::string* value) {
        auto it = sessions_.find(conid);
        if (it == sessions_.end()) {
            i2dedup::SessionNotFound e;
            e.conid = conid;
            throw e;
        }
        // The session ends here whatever the outcome.
        Session s = std::move(it->second);
        sessions_.erase(it);
        // The guard is declared after s, so it is destroyed before s and its reference stays valid
        // while release runs.
        struct Release {
            DedupHandler* h;
            const Session& s;
            ~Release() { h->release(s); }
        } guard{this, s};
        if (!s.write) {
            logf("%s: read session %d of %s closed", peer_.c_str(), conid, s.name.c_str());
            return;
        }
        // A chunk that was asked for but never sent stops the close; nothing is stored.
        if (!s.awaiting.empty())
            refuse("close: %zu chunks asked for in session %d were never sent; %s not stored", s.awaiting.size(), conid,
                   s.name.c_str());
        ObjectRecord rec;
        rec.name = s.name;
        rec.digests = s.digests;
        rec.locs.reserve(s.digests.size());
        // Each digest, repeats included, gets a location, so a chunk appearing twice counts twice
        // in total_bytes but only once in new_bytes.
        for (const Digest& d : s.digests) {
            auto loc = s.locs.find(d);
            if (loc == s.locs.end()) refuse("close: chunk %s has no data", digest_hex(d).c_str());
            rec.locs.push_back(loc->second);
            rec.total_bytes += loc->second.size;
        }
        rec.total_chunks = static_cast<int64_t>(s.digests.size());
        rec.new_chunks = s.new_chunks;
        rec.new_bytes = s.new_bytes;
        rec.ctime = static_cast<int32_t>(time(nullptr));
        // Whole seconds from the start call to this close.
        rec.runtime = static_cast<int32_t>(rec.ctime - s.started);
        // closeKv stores at most one pair.
        if (key) rec.kvs[*key] = *value;
        std::string err;
        const int r = sh_->repo.store_object(rec, s.pack.get(), s.overwrite, &err);
        // Result 1 means the object exists and overwrite was not asked.
        if (r == 1) {
            logf("%s: close of session %d: object %s exists", peer_.c_str(), conid, s.name.c_str());
            i2dedup::ObjectExistsException e;
            e.objectId = s.name;
            throw e;
        }
        if (r != 0) refuse("close: %s", err.c_str());
        logf("%s: object %s stored: %lld bytes in %lld chunks, %lld bytes new", peer_.c_str(), s.name.c_str(),
             static_cast<long long>(rec.total_bytes), static_cast<long long>(rec.total_chunks),
             static_cast<long long>(rec.new_bytes));
    }

    Shared* sh_;
    std::string peer_;
    std::unordered_map<int32_t, Session> sessions_;
};

class HandlerFactory : public i2dedup::DedupServiceIfFactory {
public:
    explicit HandlerFactory(Shared* sh) : sh_(sh) {}
    // Called once per accepted connection; the peer label is address:port for a TSocket and
    // "client" otherwise.
    i2dedup::DedupServiceIf* getHandler(const apache::thrift::TConnectionInfo& info) override {
        std::string peer = "client";
        if (auto sock = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(info.transport))
            peer = sock->getPeerAddress() + ":" + std::to_string(sock->getPeerPort());
        return new DedupHandler(sh_, peer);
    }
    // Deleting the handler runs its destructor, which discards the sessions the connection left
    // open.
    void releaseHandler(i2dedup::DedupServiceIf* h) override { delete h; }

private:
    Shared* sh_;
};

// Prints the port in use once the server listens (PORT 0 picks one).
class ReportPort : public apache::thrift::server::TServerEventHandler {
public:
    explicit ReportPort(std::shared_ptr<apache::thrift::transport::TServerSocket> s) : socket_(std::move(s)) {}
    // Runs once the socket listens; getsockname gives the port actually bound, which differs from
    // the requested one when PORT is 0, and 0 is printed when getsockname fails.
    void preServe() override {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        int bound = 0;
        if (getsockname(socket_->getSocketFD(), reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            bound = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
        std::printf("listening on port %d\n", bound);
        // Flushed at once so that a process reading standard output through a pipe sees the line
        // immediately.
        std::fflush(stdout);
        logf("listening on port %d", bound);
    }

private:
    std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
};

constexpr const char kHelp[] =
    "Usage: kl_dedup_server --repo DIR --port PORT [--label TEXT] [--bind ADDRESS]\n"
    "                       [--max-sessions N]\n"
    "  Serves the DedupService interface (framed transport, binary protocol, one\n"
    "  thread per connection) from the repository in DIR, created when missing.\n"
    "  PORT 0 picks a free port. The port in use is printed as\n"
    "  \"listening on port N\" on standard output; the log goes to standard error.\n"
    "  --label TEXT      repository label returned by getRepoLabel (default: DIR)\n"
    "  --bind ADDRESS    address to listen on (default 127.0.0.1)\n"
    "  --max-sessions N  open sessions at most, all connections together (default 64)\n"
    "  Stops on SIGTERM or SIGINT.\n";

// Accepts only a whole decimal number in [lo, hi]: "", "12x" and values strtol cannot hold fail.
// errno is cleared first because strtol sets it only on error.
bool parse_int(const char* s, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno || !*s || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-negative result from cm_cli_standard ends the program with that code.
    if (int rc = cm_cli_standard(argc, argv, "kl_dedup_server", kHelp); rc >= 0) return rc;
    std::string repo_dir, label, bind = "127.0.0.1";
    long port = -1, max_sessions = 64;
    // Each option needs a value; an unknown option, or a last option without its value, is a usage
    // error.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--repo" && has_value) {
            repo_dir = argv[++i];
        } else if (a == "--port" && has_value) {
            // -2 marks a bad value, which the later check rejects just as it rejects the -1 of a
            // missing one.
            if (!parse_int(argv[++i], 0, 65535, &port)) port = -2;
        } else if (a == "--label" && has_value) {
            label = argv[++i];
        } else if (a == "--bind" && has_value) {
            bind = argv[++i];
        } else if (a == "--max-sessions" && has_value) {
            if (!parse_int(argv[++i], 1, 100000, &max_sessions)) max_sessions = -1;
        } else {
            return cm_cli_usage_error("kl_dedup_server", "unknown or incomplete option", argv[i]);
        }
    }
    if (repo_dir.empty()) return cm_cli_usage_error("kl_dedup_server", "missing", "--repo DIR");
    if (port < 0) return cm_cli_usage_error("kl_dedup_server", "missing or bad", "--port PORT");
    if (max_sessions < 1) return cm_cli_usage_error("kl_dedup_server", "bad", "--max-sessions N");
    Shared shared;
    shared.label = label.empty() ? repo_dir : label;
    shared.max_sessions = static_cast<int>(max_sessions);
    std::string err;
    // The repository is opened before listening, so a bad directory stops the program before any
    // client connects.
    if (shared.repo.open(repo_dir, &err) != 0) {
        std::fprintf(stderr, "kl_dedup_server: repository %s: %s\n", repo_dir.c_str(), err.c_str());
        return 1;
    }

    // Signals are taken by one thread, which stops the server.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    // Blocked before any other thread starts, so every thread inherits the mask and the signals
    // are taken only by sigwait in the stopper.
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    // A write to a socket the client has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    using namespace apache::thrift;
    auto socket = std::make_shared<transport::TServerSocket>(bind, static_cast<int>(port));
    // A client that stops talking must not hold a thread for ever.
    socket->setRecvTimeout(static_cast<int>(cm_wait_ms("dedup_server_idle", 1200000)));
    socket->setSendTimeout(static_cast<int>(cm_wait_ms("dedup_server_send", 1200000)));
    server::TThreadedServer server(
        std::make_shared<i2dedup::DedupServiceProcessorFactory>(std::make_shared<HandlerFactory>(&shared)), socket,
        std::make_shared<DedupFramedTransportFactory>(), std::make_shared<protocol::TBinaryProtocolFactory>());

    server.setServerEventHandler(std::make_shared<ReportPort>(socket));

    // Waits for SIGTERM or SIGINT and stops the server, which makes serve return in the main
    // thread.
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_set, &sig);
        logf("signal %d: stopping", sig);
        server.stop();
    });
    logf("repository %s, label %s, address %s", repo_dir.c_str(), shared.label.c_str(), bind.c_str());
    int rc = 0;
    try {
        server.serve();
    } catch (const std::exception& e) {
        logf("server failed: %s", e.what());
        rc = 1;
    }
    // serve() also returns when the listening socket fails; wake the stopper.
    pthread_kill(stopper.native_handle(), SIGTERM);
    // Joined before main returns, while server and stop_set, which the thread uses by reference,
    // still exist.
    stopper.join();
    logf("stopped");
    return rc;
}
