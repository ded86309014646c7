/*
 * Keeps the simulated library on disk as plain directories: drives/NAME/drive.conf and
 * tapes/LABEL/tape.conf hold key=value lines, and each tape directory also holds
 * seg_NNNNN.meta/.data segment files and a usage counter file. set_keys and take_fault change conf
 * files while holding the directory's DirLock and replace them by rename, so readers such as
 * ConfCache see a whole file. The usage counter is a shared mapping changed with atomic
 * operations. add_tape writes tape.conf before the counter, because a newly created counter is
 * seeded from tape.conf's used key.
 */
#include "tools/kms_sim/kms_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace kms_sim {

// Uses a fixed default when the variable is unset or empty, and strips trailing slashes except a
// lone "/", so "/tmp/kms//" becomes "/tmp/kms".
std::string root_dir() {
    const char* env = std::getenv("KL_KMS_SIM_DIR");
    std::string root = env && *env ? env : "/var/lib/kl-stp/kms";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string drive_dir(const std::string& device) { return root_dir() + "/drives/" + device; }
std::string tape_dir(const std::string& label) { return root_dir() + "/tapes/" + label; }

// Segment numbers are zero-padded to five digits, e.g. Tape00042 segment 7 gives
// .../tapes/Tape00042/seg_00007; callers add .meta or .data.
std::string segment_base(const std::string& label, uint32_t segment) {
    char name[32];
    std::snprintf(name, sizeof name, "/seg_%05u", segment);
    return tape_dir(label) + name;
}

// A name becomes one path component: non-empty, at most MAX_NAME bytes, not . or .., and only
// printable ASCII other than space, '/' and '\\'.
bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > MAX_NAME || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return c > ' ' && c < 0x7f && c != '/' && c != '\\'; });
}

// Reads the last five characters as a decimal number, e.g. "Tape00042" gives 42; a shorter label
// or a non-digit among them gives 0, which add_tape refuses.
uint32_t tape_id_of(const std::string& label) {
    if (label.size() < 5) return 0;
    uint32_t id = 0;
    for (size_t i = label.size() - 5; i < label.size(); ++i) {
        if (label[i] < '0' || label[i] > '9') return 0;
        id = id * 10 + static_cast<uint32_t>(label[i] - '0');
    }
    return id;
}

// Clears conf first, so a missing file yields an empty map and false. Lines without '=' or
// starting with it are skipped, the value is everything after the first '=', and a repeated key
// keeps its last value.
bool read_conf(const std::string& path, Conf* conf) {
    conf->clear();
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        (*conf)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

int write_conf(const std::string& path, const Conf& conf, std::string* err) {
    std::string text;
    for (const auto& [k, v] : conf) {
        // A value never spans lines, or it would be read back as another key.
        std::string clean = v;
        std::replace(clean.begin(), clean.end(), '\n', ' ');
        text += k + "=" + clean + "\n";
    }
    // Writing a per-process temporary file and renaming it over path means readers open either the
    // old or the new file whole.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (err) *err = "cannot create " + tmp + ": " + std::strerror(errno);
        return -1;
    }
    ssize_t n = write(fd, text.data(), text.size());
    bool ok = n == static_cast<ssize_t>(text.size());
    if (close(fd) != 0) ok = false;
    // On any failure the temporary file is removed and path is left as it was.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        if (err) *err = "cannot write " + path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Returns def when the key is missing or empty, has trailing characters ("12x") or overflows;
// negative numbers come back as they are.
long long conf_num(const Conf& conf, const char* key, long long def) {
    auto it = conf.find(key);
    if (it == conf.end() || it->second.empty()) return def;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(it->second.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return def;
    return v;
}

// Waits for an exclusive lock on DIR/lock, retrying after signals, and leaves fd_ at -1 on
// failure. The lock belongs to this open file description, so two DirLocks on one directory
// exclude each other even within one process.
DirLock::DirLock(const std::string& dir) {
    fd_ = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd_, F_OFD_SETLKW, &fl) == -1) {
        if (errno == EINTR) continue;
        close(fd_);
        fd_ = -1;
        return;
    }
}

DirLock::~DirLock() {
    if (fd_ >= 0) close(fd_);  // closing the description releases its lock
}

// Rereads only when inode, size, mtime or ctime differ from the last read; write_conf's rename
// gives a new inode, so each replacement is noticed. A negative mtime forces a reread every call.
const Conf& ConfCache::get() {
    struct stat st {};
    Stamp now;
    if (stat(path_.c_str(), &st) == 0) {
        now.ino = st.st_ino;
        now.size = static_cast<unsigned long long>(st.st_size);
        now.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        now.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    }
    if (!(now == stamp_) || now.mtime_ns < 0) {
        read_conf(path_, &conf_);
        stamp_ = now;
    }
    return conf_;
}

namespace {
std::string usage_path(const std::string& label) { return tape_dir(label) + "/usage"; }
}  // namespace

TapeUsage::~TapeUsage() { close(); }

void TapeUsage::close() {
    if (p_) munmap(p_, sizeof *p_);
    p_ = nullptr;
}

// Only the opener that wins the O_EXCL create sizes the file and seeds it from tape.conf's used
// key, clamped at zero. Other openers reuse the file, and one that still finds it too short fails
// rather than map past its end.
int TapeUsage::open(const std::string& label, std::string* err) {
    close();
    const std::string path = usage_path(label);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || (created && ftruncate(fd, sizeof *p_) != 0) || fstat(fd, &st) != 0 ||
        st.st_size < static_cast<off_t>(sizeof *p_)) {
        if (err) *err = "cannot open " + path + ": " + std::strerror(errno ? errno : EINVAL);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    void* m = mmap(nullptr, sizeof *p_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);  // the mapping keeps the file
    if (m == MAP_FAILED) {
        if (err) *err = "cannot map " + path + ": " + std::strerror(errno);
        return -1;
    }
    p_ = static_cast<uint64_t*>(m);
    if (created) {
        Conf t;
        read_conf(tape_dir(label) + "/tape.conf", &t);
        set(static_cast<uint64_t>(std::max(0LL, conf_num(t, "used", 0))));
    }
    return 0;
}

uint64_t TapeUsage::used() const { return p_ ? std::atomic_ref<uint64_t>(*p_).load() : 0; }

// Needs a successful open(); capacity 0 means unlimited. The compare-and-swap loop keeps
// concurrent callers from passing capacity: with capacity 3 and the counter at 2 it becomes 3 with
// *now_full set, and the next call returns false.
bool TapeUsage::take(uint64_t capacity, bool* now_full) {
    std::atomic_ref<uint64_t> used(*p_);
    uint64_t cur = used.load();
    do {
        if (capacity > 0 && cur >= capacity) return false;
    } while (!used.compare_exchange_weak(cur, cur + 1));
    *now_full = capacity > 0 && cur + 1 >= capacity;
    return true;
}

void TapeUsage::set(uint64_t value) {
    if (p_) std::atomic_ref<uint64_t>(*p_).store(value);
}

// Falls back to tape.conf's used value, clamped at zero, when the counter file is missing or
// shorter than eight bytes.
uint64_t tape_used(const std::string& label, const Conf& tape_conf) {
    const long long conf_used = std::max(0LL, conf_num(tape_conf, "used", 0));
    // Read, not mapped: a counter being created may still be shorter than 8 bytes.
    int fd = ::open(usage_path(label).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return static_cast<uint64_t>(conf_used);
    uint64_t v = 0;
    const bool whole = pread(fd, &v, sizeof v, 0) == static_cast<ssize_t>(sizeof v);
    ::close(fd);
    return whole ? v : static_cast<uint64_t>(conf_used);
}

int set_tape_used(const std::string& label, uint64_t used, std::string* err) {
    TapeUsage u;
    if (u.open(label, err) != 0) return -1;
    u.set(used);
    return 0;
}

std::string now_text() {
    char date[32];
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    return date;
}

// Signal 0 only checks that the process exists; EPERM means it exists but cannot be signalled by
// this user.
bool pid_alive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::vector<SegmentInfo> list_segments(const std::string& label, uint32_t block_size) {
    std::vector<SegmentInfo> out;
    DIR* d = opendir(tape_dir(label).c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        unsigned seg = 0;
        char tail[8] = "";
        if (std::sscanf(e->d_name, "seg_%5u.%5s", &seg, tail) != 2 || std::strcmp(tail, "meta") != 0) continue;
        SegmentInfo info;
        info.segment = seg;
        std::string base = segment_base(label, seg);
        if (!read_conf(base + ".meta", &info.meta)) continue;
        struct stat st {};
        if (block_size > 0 && stat((base + ".data").c_str(), &st) == 0)
            info.blocks = static_cast<uint64_t>(st.st_size) / block_size;
        out.push_back(std::move(info));
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const SegmentInfo& a, const SegmentInfo& b) { return a.segment < b.segment; });
    return out;
}

// Consumes one injected fault under the lock: with busy_open=2 it returns true and leaves 1; with
// 0, no key or a failed read or write it returns false.
bool take_fault(const std::string& dir, const std::string& conf_name, const char* key) {
    DirLock lock(dir);
    if (!lock.ok()) return false;
    Conf conf;
    if (!read_conf(dir + "/" + conf_name, &conf)) return false;
    long long n = conf_num(conf, key, 0);
    if (n <= 0) return false;
    conf[key] = std::to_string(n - 1);
    return write_conf(dir + "/" + conf_name, conf, nullptr) == 0;
}

namespace {

// Creates each prefix before a '/' and then path itself; starting at 1 skips the root of an
// absolute path, and existing directories are no error.
int make_dirs(const std::string& path, std::string* err) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            if (err) *err = "cannot create " + part + ": " + std::strerror(errno);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int add_drive(const std::string& device, const std::string& kind, std::string* err) {
    if (!valid_name(device)) {
        if (err) *err = "invalid device name";
        return -1;
    }
    if (kind != "tape" && kind != "disk") {
        if (err) *err = "drive kind must be tape or disk";
        return -1;
    }
    std::string dir = drive_dir(device);
    if (make_dirs(dir, err) != 0) return -1;
    return set_keys(dir, "drive.conf", {{"kind", kind}}, err);
}

int add_tape(const std::string& label, uint32_t block_size, uint64_t capacity, std::string* err) {
    if (!valid_name(label) || tape_id_of(label) == 0) {
        if (err) *err = "a label is a plain name whose last five characters are the tape ID (not 00000)";
        return -1;
    }
    // Together these accept multiples of 512 from 512 to 524288; 0 is the only multiple of 512 at
    // or below 64.
    if (block_size <= 64 || block_size % 512 != 0 || block_size > 512 * 1024) {
        if (err) *err = "block size must be a multiple of 512 between 512 and 524288";
        return -1;
    }
    std::string dir = tape_dir(label);
    if (make_dirs(dir, err) != 0) return -1;
    // Adding an existing label again rewrites these keys, resetting used to 0 and next_segment to
    // 1, while other keys stay.
    if (set_keys(dir, "tape.conf",
                 {{"tape_id", std::to_string(tape_id_of(label))},
                  {"block_size", std::to_string(block_size)},
                  {"capacity", std::to_string(capacity)},
                  {"created", now_text()},
                  {"used", "0"},
                  {"next_segment", "1"}},
                 err) != 0)
        return -1;
    DirLock lock(dir);
    return set_tape_used(label, 0, err);
}

// A missing conf counts as empty, which is how add_drive creates drive.conf; an empty value
// removes its key, any other replaces it.
int set_keys(const std::string& dir, const std::string& conf_name, const Conf& changes, std::string* err) {
    DirLock lock(dir);
    if (!lock.ok()) {
        if (err) *err = "cannot lock " + dir + ": " + std::strerror(errno);
        return -1;
    }
    Conf conf;
    read_conf(dir + "/" + conf_name, &conf);
    for (const auto& [k, v] : changes) {
        if (v.empty())
            conf.erase(k);
        else
            conf[k] = v;
    }
    return write_conf(dir + "/" + conf_name, conf, err);
}

}  // namespace kms_sim
