// File helpers of the directory store: records written through a temporary
// name, locks that belong to an open file, slots that limit sessions and
// locks across processes, the server map and the library's own log.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/timing.h"
#include "objectstoreclient/osclt_internal.h"

using nlohmann::json;

namespace osclt {

// ------------------------------------------------------------ log
void SessionLog::configure(const osCltLogDescriptor* d) {
    // Without a descriptor or a path the log stays off, and every line call returns at once.
    if (!d || !d->Path[0]) return;
    path_.assign(d->Path, strnlen(d->Path, sizeof d->Path));
    id_.assign(d->SessionLogId, strnlen(d->SessionLogId, sizeof d->SessionLogId));
    // Levels are clamped to 0..5, and a line is written only when its level is at most this.
    level_ = d->Level < 0 ? 0 : d->Level > 5 ? 5 : d->Level;
    // A MaxSize of 0 means 104857600 bytes.
    max_size_ = d->MaxSize ? d->MaxSize : 104857600;
}

void SessionLog::line(int level, const char* fmt, ...) {
    if (path_.empty() || level > level_) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text longer than 1023 characters is cut off.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    struct stat st {};
    // Once the log reaches max_size_ it is renamed to ".old", replacing any earlier one, and the
    // open below starts a fresh file.
    if (::stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= max_size_)
        ::rename(path_.c_str(), (path_ + ".old").c_str());
    // The file is opened for each line in append mode, so lines from several processes don't
    // overwrite one another.
    Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
    if (!fd) return;
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char buf[1200];
    const int n = std::snprintf(buf, sizeof buf, "%s %s %d %s\n", stamp, id_.c_str(), level, text);
    if (n > 0) {
        // snprintf returns the untruncated length; capping it at sizeof buf - 1 writes only the
        // bytes actually formatted.
        const size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
        if (::write(fd.get(), buf, len) < 0) {
            // The library's log is best effort; the caller's result is what counts.
        }
    }
}

// ------------------------------------------------------------ server map
std::string server_root(const char* address) {
    // The map holds "address=root" entries separated by ';': with "a=/srv/a;b=/srv/b", address "b"
    // gives "/srv/b". Entries without '=' or with an empty root are skipped, and the first match
    // wins.
    const char* map = std::getenv("KL_OSCLT_SERVERS");
    // Callers treat the empty result as an unknown server.
    if (!map || !address || !*address) return {};
    std::string_view rest(map);
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        const std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        if (entry.substr(0, eq) == address && eq + 1 < entry.size()) return std::string(entry.substr(eq + 1));
    }
    return {};
}

// ------------------------------------------------------------ files
int read_record(const std::string& path, std::string* out) {
    out->clear();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A missing file is kept apart from other open failures, so callers can treat it as absent.
    if (!fd) return errno == ENOENT ? OSCLT_ERR_NOT_FOUND : OSCLT_ERR_IO;
    char buf[16384];
    for (;;) {
        const ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return OSCLT_ERR_IO;
        if (r == 0) break;
        // Records larger than kMaxRecordBytes are reported as corrupt instead of being read in
        // full.
        if (out->size() + static_cast<size_t>(r) > kMaxRecordBytes) return OSCLT_ERR_CORRUPT_RECORD;
        out->append(buf, static_cast<size_t>(r));
    }
    return OSCLT_ERR_SUCCESS;
}

int sync_dir(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // fsync on a directory makes the entries created or renamed in it durable.
    if (!fd || ::fsync(fd.get()) != 0) return OSCLT_ERR_IO;
    return OSCLT_ERR_SUCCESS;
}

int write_record(const std::string& path, const std::string& text, bool durable) {
    // The process id in the temporary name keeps two processes writing the same record from
    // sharing one temporary file.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
        if (!fd) return OSCLT_ERR_IO;
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t w = ::write(fd.get(), text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ::unlink(tmp.c_str());
                return OSCLT_ERR_IO;
            }
            done += static_cast<size_t>(w);
        }
        // For a durable record the data is synced before the rename, so the name never points at
        // data that isn't on disk.
        if (durable && ::fdatasync(fd.get()) != 0) {
            ::unlink(tmp.c_str());
            return OSCLT_ERR_IO;
        }
    }
    // rename replaces the record in one step, so a reader sees either the old text or the new,
    // never a mix.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return OSCLT_ERR_IO;
    }
    if (durable) {
        const size_t slash = path.rfind('/');
        // A path without a slash syncs the current directory.
        return sync_dir(slash == std::string::npos ? "." : path.substr(0, slash));
    }
    return OSCLT_ERR_SUCCESS;
}

int make_dir(const std::string& path) {
    // An existing entry of that name counts as success.
    if (::mkdir(path.c_str(), 0750) == 0 || errno == EEXIST) return OSCLT_ERR_SUCCESS;
    return OSCLT_ERR_IO;
}

// ------------------------------------------------------------ locks
bool try_lock(int fd, bool exclusive) {
    struct flock fl {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    // An OFD lock on the whole file (l_start and l_len 0), taken without waiting; it belongs to
    // this open file description, so it conflicts even with other descriptors of the same process
    // and is released when this descriptor is closed.
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool is_locked(int fd, bool exclusive) {
    struct flock fl {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    // If the query itself fails, the lock is reported as held.
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    // GETLK leaves F_UNLCK only when no other open file holds a conflicting lock.
    return fl.l_type != F_UNLCK;
}

int lock_server(const std::string& root, Fd* held) {
    Fd fd(::open((root + "/.server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
    if (!fd) return OSCLT_ERR_IO;
    // Holders keep it for a few file operations; 500 short waits are ample.
    for (int i = 0; i < 500; ++i) {
        if (try_lock(fd.get(), true)) {
            *held = std::move(fd);
            return OSCLT_ERR_SUCCESS;
        }
        cm_wait("osclt_server_lock", 10);
    }
    // After 500 failed attempts the server lock is given up and OSCLT_ERR_IO is returned.
    return OSCLT_ERR_IO;
}

int load_settings(const std::string& root, osCltServerSettings* s) {
    std::string text;
    const int rc = read_record(root + "/server.json", &text);
    if (rc == OSCLT_ERR_NOT_FOUND) {
        *s = osCltServerSettings{};
        return OSCLT_ERR_SUCCESS;
    }
    if (rc) return rc;
    return osClt_ParseServerSettings(text.data(), text.size(), s);
}

bool take_refusal(const std::string& root, const char* member) {
    Fd lock;
    // Running under the server lock, concurrent sessions each consume a separate unit of the
    // counter.
    if (lock_server(root, &lock)) return false;
    std::string text;
    if (read_record(root + "/server.json", &text)) return false;
    return guarded([&] {
               json j = json::parse(text, nullptr, false);
               if (j.is_discarded() || !j.is_object()) return 0;
               auto it = j.find(member);
               // Refuses only while the member is a positive unsigned number, e.g. 2 becomes 1 and
               // this call refuses; 0, a missing member or unreadable JSON refuse nothing.
               if (it == j.end() || !it->is_number_unsigned() || it->get<uint64_t>() == 0) return 0;
               *it = it->get<uint64_t>() - 1;
               // The write's result is not checked; the call refuses either way.
               write_record(root + "/server.json", j.dump(1) + "\n", false);
               return 1;
           }) == 1;
}

int check_credentials(const std::string& root, const osCltCredentials& cred) {
    std::string text;
    const int rc = read_record(root + "/server.json", &text);
    // Without server.json no credentials are checked.
    if (rc == OSCLT_ERR_NOT_FOUND) return OSCLT_ERR_SUCCESS;
    if (rc) return rc;
    return guarded([&] {
        const json j = json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return OSCLT_ERR_CORRUPT_RECORD;
        auto clients = j.find("clients");
        // Without a clients member every caller is accepted.
        if (clients == j.end()) return OSCLT_ERR_SUCCESS;
        if (!clients->is_object()) return OSCLT_ERR_CORRUPT_RECORD;
        const std::string id(cred.ClientIdentifier, strnlen(cred.ClientIdentifier, sizeof cred.ClientIdentifier));
        auto it = clients->find(id);
        // An unknown client id, or one whose entry isn't a string, fails authentication.
        if (it == clients->end() || !it->is_string()) return OSCLT_ERR_AUTHENTICATION;
        unsigned char digest[32];
        unsigned int dlen = 0;
        const size_t plen = strnlen(cred.Password, sizeof cred.Password);
        if (EVP_Digest(cred.Password, plen, digest, &dlen, EVP_sha256(), nullptr) != 1 || dlen != sizeof digest)
            return OSCLT_ERR_IO;
        char hex[65];
        // The stored value must be the password's SHA-256 as 64 lowercase hex digits, so uppercase
        // digits never match.
        for (unsigned i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        const std::string& want = it->get_ref<const std::string&>();
        // CRYPTO_memcmp takes the same time wherever the strings differ.
        const bool ok = want.size() == 64 && CRYPTO_memcmp(want.data(), hex, 64) == 0;
        OPENSSL_cleanse(digest, sizeof digest);
        return ok ? OSCLT_ERR_SUCCESS : OSCLT_ERR_AUTHENTICATION;
    });
}

// ------------------------------------------------------------ slots
namespace {
std::string slot_path(const std::string& root, const char* kind, uint64_t i) {
    return root + "/slots/" + kind + "." + std::to_string(i);
}
}  // namespace

bool take_slot(const std::string& root, const char* kind, uint64_t limit, Fd* held) {
    if (make_dir(root + "/slots")) return false;
    // Slots are files numbered 0 to limit-1; the first one this call can lock is held through
    // *held, and a limit of 0 never yields a slot.
    for (uint64_t i = 0; i < limit; ++i) {
        Fd fd(::open(slot_path(root, kind, i).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
        if (fd && try_lock(fd.get(), true)) {
            *held = std::move(fd);
            return true;
        }
    }
    return false;
}

uint64_t busy_slots(const std::string& root, const char* kind, uint64_t limit) {
    uint64_t busy = 0;
    for (uint64_t i = 0; i < limit; ++i) {
        Fd fd(::open(slot_path(root, kind, i).c_str(), O_RDONLY | O_CLOEXEC));
        // Querying a read lock reports every slot that a holder has locked exclusively, which is
        // how take_slot holds them.
        if (fd && is_locked(fd.get(), false)) ++busy;
    }
    return busy;
}

// ------------------------------------------------------------ layout
std::string store_dir(const std::string& root, const char* store) {
    char file[256];
    osClt_FileNameOf(store, file, sizeof file);
    return root + "/stores/" + file;
}

std::string object_dir(const std::string& root, const char* store, const char* object) {
    char file[256];
    osClt_FileNameOf(object, file, sizeof file);
    return store_dir(root, store) + "/objects/" + file;
}

std::string job_path(const std::string& root, const char* store, uint64_t job_id, const char* ext) {
    char name[48];
    // Zero-padding to 20 digits makes job files sort by id: job 42 with ".json" gives
    // "00000000000000000042.json".
    std::snprintf(name, sizeof name, "%020llu%s", static_cast<unsigned long long>(job_id), ext);
    return store_dir(root, store) + "/jobs/" + name;
}

uint64_t store_used_bytes(const std::string& dir) {
    const std::string objects = dir + "/objects";
    PlatDir d(::opendir(objects.c_str()));
    if (!d) return 0;
    uint64_t used = 0;
    while (const dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        // Only each object's committed data file counts; temporary files and records do not.
        if (::stat((objects + "/" + e->d_name + "/data").c_str(), &st) == 0) used += static_cast<uint64_t>(st.st_size);
    }
    return used;
}

}  // namespace osclt
