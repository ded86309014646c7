// On-disk repository of the dedup store server.
//
//   <dir>/packs/<id>.pack     chunk data, each chunk stored once: the new
//                             chunks of one write session, back to back
//   <dir>/objects/<sha1 hex of the object name>
//                             one record per object: the name, the metadata,
//                             the key-value pairs and the ordered list of
//                             chunks (digest, pack, offset, size), followed by
//                             the SHA-1 of the record
//   <dir>/tmp/                files being written; emptied at start
//
// The chunk index (digest -> pack, offset, size) is kept in memory and
// rebuilt from the object records at start, so that only chunks of
// committed objects are known.
//
// A write session collects its new chunks in a pack under tmp/. Its close
// flushes the pack, renames it into packs/, flushes that directory, then
// writes the object record the same way (temporary name, flush, rename,
// flush of the directory): a crash leaves either the whole object, with all
// its chunks, or nothing under a real name. One flush per object instead of
// one per chunk keeps the store usable on a real disk (a flush costs
// milliseconds here).
// Object names never reach a path. Thread-safe unless said otherwise.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

using Digest = std::array<uint8_t, 20>;

struct DigestHash {
    size_t operator()(const Digest& d) const {
        size_t h;
        static_assert(sizeof h <= sizeof(Digest));
        __builtin_memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

std::string digest_hex(const Digest& d);
Digest sha1_of(const void* data, size_t len);

// Where a chunk lives.
struct ChunkLoc {
    uint64_t pack = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
};

struct ObjectRecord {
    std::string name;
    int64_t total_bytes = 0;
    int64_t new_bytes = 0;
    int64_t total_chunks = 0;
    int64_t new_chunks = 0;
    int32_t ctime = 0;
    int32_t runtime = 0;
    std::map<std::string, std::string> kvs;
    std::vector<Digest> digests;
    std::vector<ChunkLoc> locs;
};

// The pack of one write session, under tmp/ until committed. Not shared
// between threads.
class PackWriter {
public:
    ~PackWriter();
    // Appends a chunk; 0 with its location, or -1 with the reason.
    int add(const void* data, size_t len, ChunkLoc* loc, std::string* err);
    bool empty() const { return size_ == 0; }

private:
    friend class DedupRepo;
    uint64_t id_ = 0;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string tmp_;
    std::string path_;
};

class DedupRepo {
public:
    // Creates the layout below dir when missing, empties tmp/ and rebuilds
    // the chunk index. 0, or -1 with the reason in *err.
    int open(const std::string& dir, std::string* err);

    // Location of a chunk of a committed object: true when known.
    bool find_chunk(const Digest& d, ChunkLoc* loc) const;
    // True when the pack file exists.
    bool has_pack(uint64_t id) const;
    // Reads a chunk and checks its digest: 0; 1 missing; 2 corrupt; -1 other.
    int read_chunk(const Digest& d, const ChunkLoc& loc, std::string* out, std::string* err) const;

    // A new pack for a write session (the file is created on the first add).
    std::unique_ptr<PackWriter> new_pack();

    // 0 loaded; 1 no such object; 2 record damaged; -1 other failure.
    int load_object(const std::string& name, ObjectRecord* rec, std::string* err) const;
    // Commits the pack (when it holds chunks) and rec durably, then adds the
    // chunks to the index. Without overwrite an existing object is kept and
    // 1 is returned (the pack stays, unreferenced). 0 committed, -1 failure.
    int store_object(const ObjectRecord& rec, PackWriter* pack, bool overwrite, std::string* err);

    // Record encoding, public for tests.
    static std::string encode(const ObjectRecord& rec);
    static bool decode(const std::string& bytes, ObjectRecord* rec);

private:
    std::string object_path(const std::string& name) const;
    std::string pack_path(uint64_t id) const;
    int write_durable(const std::string& path, const std::string& data, bool noreplace, std::string* err);
    void index_object(const ObjectRecord& rec);

    std::string dir_;
    mutable std::shared_mutex m_;
    std::unordered_map<Digest, ChunkLoc, DigestHash> index_;
    uint64_t next_pack_ = 1;
    uint64_t next_tmp_ = 1;
};
