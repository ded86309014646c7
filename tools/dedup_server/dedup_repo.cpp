/*
 * Keeps deduplicated objects in a directory. Chunk bytes live in pack files under packs/, and each
 * object's chunk list lives in a record under objects/ named by the SHA-1 hex of the object name.
 * An in-memory index maps each chunk digest to its pack, offset and size. A PackWriter from
 * new_pack appends chunks to a file under tmp/. store_object then syncs the pack and renames it
 * into packs/, writes the record through a synced temporary file and rename, and only then adds
 * the chunks to the index. open builds the layout, clears tmp/, sets the next pack id past the
 * highest found and rebuilds the index from every record; m_ guards the index and both id
 * counters.
 */
#include "tools/dedup_server/dedup_repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/common.h"
#include "platform/platform.h"
#include "transfer/fs_engine.h"

namespace {

constexpr char kMagic[] = "KLDDOBJ2";  // record format and version
constexpr size_t kMagicLen = sizeof kMagic - 1;
// 20 bytes of SHA-1 digest, 8 of pack id, 8 of offset and 4 of size: 40 bytes per chunk entry.
constexpr size_t kChunkEntry = 20 + 8 + 8 + 4;
// 1 << 20 is 1 MiB; read_chunk refuses larger sizes before allocating.
constexpr uint32_t kMaxChunk = 1 << 20;  // far above what a client may append

std::string errno_text(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

int make_dir(const std::string& path, std::string* err) {
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    *err = errno_text("mkdir", path);
    return -1;
}

// Syncing the directory is what makes a rename inside it durable.
int sync_dir(const std::string& path, std::string* err) {
    VuzaFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        *err = errno_text("fsync of directory", path);
        return -1;
    }
    return 0;
}

// A path without '/' is returned whole, since rfind gives npos.
std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

int write_all(int fd, const char* p, size_t len) { return plat_write_all(fd, p, len, nullptr) == 0 ? 0 : -1; }

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (PlatDir d(::opendir(path.c_str())); d) {
        while (dirent* e = ::readdir(d.get()))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    return names;
}

// Whole file into *out: 0; 1 no such file; -1 other failure (errno set).
int read_whole(const std::string& path, std::string* out) {
    VuzaFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT ? 1 : -1;
    out->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        out->append(buf, static_cast<size_t>(n));
    }
}

// Little-endian fields of the record.
void put_u32(std::string& s, uint32_t v) {
    // Low byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put_text(std::string& s, const std::string& t) {
    put_u32(s, static_cast<uint32_t>(t.size()));
    s += t;
}

// Bounded reader over the record bytes: every read checks the remaining
// length first, so a damaged record is refused, never read past.
struct Reader {
    const std::string& s;
    size_t pos = 0;
    bool ok = true;
    bool take(void* out, size_t n) {
        // Comparing the remaining length avoids overflow in pos + n. Once a read fails, ok stays
        // false and every later read fails, so a caller can check ok once at the end.
        if (!ok || s.size() - pos < n) return ok = false;
        std::memcpy(out, s.data() + pos, n);
        pos += n;
        return true;
    }
    uint64_t u(int bytes) {
        uint8_t b[8] = {};
        // On a failed read b stays zero, so the value is 0.
        take(b, static_cast<size_t>(bytes));
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[i];
        return v;
    }
    std::string text() {
        const uint64_t n = u(4);
        // The length comes from the record itself, so it is checked against what remains before
        // any copy.
        if (!ok || s.size() - pos < n) {
            ok = false;
            return {};
        }
        std::string t = s.substr(pos, n);
        pos += n;
        return t;
    }
};

}  // namespace

std::string digest_hex(const Digest& d) {
    static const char hex[] = "0123456789abcdef";
    // Two hex digits per byte: 40 characters for a 20-byte digest.
    std::string s(40, '0');
    for (size_t i = 0; i < d.size(); ++i) {
        s[2 * i] = hex[d[i] >> 4];
        s[2 * i + 1] = hex[d[i] & 15];
    }
    return s;
}

Digest sha1_of(const void* data, size_t len) {
    Digest d{};
    unsigned int n = 0;
    EVP_Digest(data, len, d.data(), &n, EVP_sha1(), nullptr);
    return d;
}

// ------------------------------------------------------------------ packs

PackWriter::~PackWriter() {
    // Not committed: the chunks of a discarded session go with the file.
    if (fd_ >= 0) ::close(fd_);
    // tmp_ is cleared once the pack is renamed into packs/, so a committed pack is not removed
    // here.
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

int PackWriter::add(const void* data, size_t len, ChunkLoc* loc, std::string* err) {
    if (fd_ < 0) {
        // The file is created on the first chunk, so a writer that never adds one leaves no file.
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            *err = errno_text("create", tmp_);
            return -1;
        }
    }
    if (write_all(fd_, static_cast<const char*>(data), len) != 0) {
        *err = errno_text("write", tmp_);
        // The file may hold part of the chunk: start over at the last whole one.
        if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 || ::lseek(fd_, static_cast<off_t>(size_), SEEK_SET) < 0)
            *err += " (and the pack could not be cut back)";
        return -1;
    }
    *loc = ChunkLoc{id_, size_, static_cast<uint32_t>(len)};
    size_ += len;
    return 0;
}

std::unique_ptr<PackWriter> DedupRepo::new_pack() {
    auto p = std::make_unique<PackWriter>();
    std::unique_lock lock(m_);
    // Ids are taken under the lock, so concurrent writers never share a pack id or temporary name.
    p->id_ = next_pack_++;
    p->path_ = pack_path(p->id_);
    p->tmp_ = dir_ + "/tmp/" + std::to_string(p->id_) + ".pack";
    return p;
}

std::string DedupRepo::pack_path(uint64_t id) const { return dir_ + "/packs/" + std::to_string(id) + ".pack"; }

// ------------------------------------------------------------ repository

int DedupRepo::open(const std::string& dir, std::string* err) {
    dir_ = dir;
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    if (make_dir(dir_, err) || make_dir(dir_ + "/packs", err) || make_dir(dir_ + "/objects", err) ||
        make_dir(dir_ + "/tmp", err))
        return -1;
    // Leftovers of a crash: never under a real name, so simply removed.
    for (const std::string& n : list_dir(dir_ + "/tmp")) ::unlink((dir_ + "/tmp/" + n).c_str());
    for (const std::string& n : list_dir(dir_ + "/packs")) {
        unsigned long long id = 0;
        // "7.pack" sets the next id to 8; names that do not parse are ignored.
        if (std::sscanf(n.c_str(), "%llu.pack", &id) == 1 && id >= next_pack_) next_pack_ = id + 1;
    }
    for (const std::string& n : list_dir(dir_ + "/objects")) {
        ObjectRecord rec;
        std::string bytes;
        // One record that is missing or fails decoding stops the whole open.
        if (read_whole(dir_ + "/objects/" + n, &bytes) != 0 || !decode(bytes, &rec)) {
            *err = "object record " + dir_ + "/objects/" + n + " is damaged";
            return -1;
        }
        index_object(rec);
    }
    return sync_dir(dir_, err);
}

void DedupRepo::index_object(const ObjectRecord& rec) {
    // emplace keeps an existing entry, so a digest already indexed keeps its first location.
    for (size_t i = 0; i < rec.digests.size(); ++i) index_.emplace(rec.digests[i], rec.locs[i]);
}

bool DedupRepo::find_chunk(const Digest& d, ChunkLoc* loc) const {
    // Lookups share the lock; store_object and new_pack take it exclusively.
    std::shared_lock lock(m_);
    auto it = index_.find(d);
    if (it == index_.end()) return false;
    *loc = it->second;
    return true;
}

bool DedupRepo::has_pack(uint64_t id) const {
    struct stat st;
    return ::stat(pack_path(id).c_str(), &st) == 0;
}

int DedupRepo::read_chunk(const Digest& d, const ChunkLoc& loc, std::string* out, std::string* err) const {
    const std::string path = pack_path(loc.pack);
    VuzaFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        *err = errno_text("open", path);
        // Returns 1 for a missing pack, -1 for other I/O errors, 2 for damage (oversized chunk,
        // short pack, digest mismatch) and 0 on success.
        return errno == ENOENT ? 1 : -1;
    }
    // The size is checked before resize, so a damaged location cannot force a huge allocation.
    if (loc.size > kMaxChunk) {
        *err = "chunk of " + std::to_string(loc.size) + " bytes in " + path;
        return 2;
    }
    out->resize(loc.size);
    size_t done = 0;
    while (done < out->size()) {
        // pread is repeated until the whole chunk is read, since one call may return fewer bytes.
        const ssize_t n =
            ::pread(fd.get(), out->data() + done, out->size() - done, static_cast<off_t>(loc.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = errno_text("read", path);
            return -1;
        }
        if (n == 0) {
            *err = "pack " + path + " ends inside a chunk";
            return 2;
        }
        done += static_cast<size_t>(n);
    }
    // Recomputing the SHA-1 catches bytes changed on disk or a location pointing at the wrong
    // chunk.
    if (sha1_of(out->data(), out->size()) != d) {
        *err = "chunk " + digest_hex(d) + " in " + path + " does not match its digest";
        return 2;
    }
    return 0;
}

int DedupRepo::write_durable(const std::string& path, const std::string& data, bool noreplace, std::string* err) {
    std::string tmp;
    {
        std::unique_lock lock(m_);
        // Each call gets its own temporary name from a counter taken under the lock.
        tmp = dir_ + "/tmp/record." + std::to_string(next_tmp_++);
    }
    {
        VuzaFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            *err = errno_text("create", tmp);
            return -1;
        }
        // The data is synced before the rename, so the final name never appears over incomplete
        // bytes.
        if (write_all(fd.get(), data.data(), data.size()) != 0 || ::fdatasync(fd.get()) != 0 || fd.close() != 0) {
            *err = errno_text("write", tmp);
            ::unlink(tmp.c_str());
            return -1;
        }
    }
    // RENAME_NOREPLACE fails with EEXIST when the target exists, which is returned as 1 rather
    // than as an error.
    const int r = noreplace ? ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)
                            : ::rename(tmp.c_str(), path.c_str());
    if (r != 0) {
        // errno is saved because unlink may change it before errno_text reads it.
        const int e = errno;
        ::unlink(tmp.c_str());
        if (noreplace && e == EEXIST) return 1;
        errno = e;
        *err = errno_text("rename to", path);
        return -1;
    }
    // Syncs the target's directory so the new name itself survives a crash.
    return sync_dir(dir_of(path), err);
}

std::string DedupRepo::object_path(const std::string& name) const {
    return dir_ + "/objects/" + digest_hex(sha1_of(name.data(), name.size()));
}

int DedupRepo::store_object(const ObjectRecord& rec, PackWriter* pack, bool overwrite, std::string* err) {
    // The pack is committed before the record, so a record on disk never points at a pack still
    // under tmp/. A writer with no chunks is skipped.
    if (pack && !pack->empty()) {
        if (::fdatasync(pack->fd_) != 0 || ::close(pack->fd_) != 0) {
            // fd_ is reset even on failure so the destructor does not close it twice; tmp_ is kept
            // so the destructor removes the file.
            pack->fd_ = -1;
            *err = errno_text("flush", pack->tmp_);
            return -1;
        }
        pack->fd_ = -1;
        if (::rename(pack->tmp_.c_str(), pack->path_.c_str()) != 0) {
            *err = errno_text("rename to", pack->path_);
            return -1;
        }
        pack->tmp_.clear();
        if (sync_dir(dir_ + "/packs", err) != 0) return -1;
    }
    // Without overwrite, a record for the same name makes write_durable return 1.
    const int r = write_durable(object_path(rec.name), encode(rec), !overwrite, err);
    if (r != 0) return r;
    // The index gains the chunks only after the record is durable.
    std::unique_lock lock(m_);
    index_object(rec);
    return 0;
}

std::string DedupRepo::encode(const ObjectRecord& rec) {
    // Layout: magic, name, four 64-bit counters, two 32-bit times, the key/value pairs, then the
    // chunk count and 40-byte entries. A SHA-1 of everything before it is appended last.
    std::string s(kMagic, kMagicLen);
    put_text(s, rec.name);
    put_u64(s, static_cast<uint64_t>(rec.total_bytes));
    put_u64(s, static_cast<uint64_t>(rec.new_bytes));
    put_u64(s, static_cast<uint64_t>(rec.total_chunks));
    put_u64(s, static_cast<uint64_t>(rec.new_chunks));
    put_u32(s, static_cast<uint32_t>(rec.ctime));
    put_u32(s, static_cast<uint32_t>(rec.runtime));
    put_u32(s, static_cast<uint32_t>(rec.kvs.size()));
    for (const auto& [k, v] : rec.kvs) {
        put_text(s, k);
        put_text(s, v);
    }
    put_u64(s, rec.digests.size());
    for (size_t i = 0; i < rec.digests.size(); ++i) {
        s.append(reinterpret_cast<const char*>(rec.digests[i].data()), rec.digests[i].size());
        put_u64(s, rec.locs[i].pack);
        put_u64(s, rec.locs[i].offset);
        put_u32(s, rec.locs[i].size);
    }
    const Digest sum = sha1_of(s.data(), s.size());
    s.append(reinterpret_cast<const char*>(sum.data()), sum.size());
    return s;
}

bool DedupRepo::decode(const std::string& bytes, ObjectRecord* rec) {
    // The record must hold at least the magic and the 20-byte trailer, and the checksum must match
    // before any field is parsed.
    if (bytes.size() < kMagicLen + 20 || bytes.compare(0, kMagicLen, kMagic) != 0) return false;
    Digest sum;
    std::memcpy(sum.data(), bytes.data() + bytes.size() - 20, 20);
    if (sha1_of(bytes.data(), bytes.size() - 20) != sum) return false;
    const std::string body = bytes.substr(0, bytes.size() - 20);
    Reader r{body};
    r.pos = kMagicLen;
    rec->name = r.text();
    rec->total_bytes = static_cast<int64_t>(r.u(8));
    rec->new_bytes = static_cast<int64_t>(r.u(8));
    rec->total_chunks = static_cast<int64_t>(r.u(8));
    rec->new_chunks = static_cast<int64_t>(r.u(8));
    rec->ctime = static_cast<int32_t>(r.u(4));
    rec->runtime = static_cast<int32_t>(r.u(4));
    const uint64_t nkv = r.u(4);
    rec->kvs.clear();
    for (uint64_t i = 0; r.ok && i < nkv; ++i) {
        std::string k = r.text();
        rec->kvs[k] = r.text();
    }
    const uint64_t n = r.u(8);
    // The count is bounded by the bytes left divided by 40 before the vectors are resized.
    if (!r.ok || n > (body.size() - r.pos) / kChunkEntry) return false;
    rec->digests.resize(n);
    rec->locs.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        r.take(rec->digests[i].data(), 20);
        rec->locs[i].pack = r.u(8);
        rec->locs[i].offset = r.u(8);
        rec->locs[i].size = static_cast<uint32_t>(r.u(4));
    }
    // Trailing bytes after the last entry also make the record damaged.
    return r.ok && r.pos == body.size();
}

int DedupRepo::load_object(const std::string& name, ObjectRecord* rec, std::string* err) const {
    const std::string path = object_path(name);
    std::string bytes;
    const int r = read_whole(path, &bytes);
    if (r != 0) {
        *err = errno_text("read", path);
        // 1 means no record exists for this name; -1 is any other read failure.
        return r == 1 ? 1 : -1;
    }
    // A record whose stored name differs from the name asked for is reported as damaged.
    if (!decode(bytes, rec) || rec->name != name) {
        *err = "object record " + path + " is damaged";
        return 2;
    }
    return 0;
}
