// File-backed registry: keys are directories, values are files replaced by
// rename. Names are matched case-insensitively by scanning the directory when
// the exact name is not there, so existing trees keep their spelling. A new
// key or value is named under a lock on its parent key's directory, so two
// writers spelling one name differently never make two.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr const char* kDefaultValueFile = ".default";
// Values are small texts; a larger file is not one of ours.
constexpr size_t kMaxValueBytes = 1 << 20;

std::atomic<unsigned> g_tmp_counter{0};

void copy_out(char* out, size_t size, std::string_view s) {
    if (!out || size == 0) return;
    size_t n = std::min(s.size(), size - 1);
    if (n) std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

std::string root_dir() {
    const char* env = std::getenv("KL_REGISTRY_ROOT");
    std::string r;
    if (env && *env) {
        r = env;
    } else {
        char exe[4096];
        plat_exe_dir(exe, sizeof exe);
        r = std::string(exe) + "/../var/registry";
    }
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

// Splits a key path into components; false when one is "." or "..", too
// long for a file name, or starts with '.' (reserved for internal files).
bool split_key(const char* key, std::vector<std::string>* parts) {
    parts->clear();
    if (!key) return true;
    std::string_view k(key);
    size_t i = 0;
    while (i < k.size()) {
        size_t j = k.find_first_of("\\/", i);
        if (j == std::string_view::npos) j = k.size();
        if (j > i) {
            std::string_view c = k.substr(i, j - i);
            if (c.size() > NAME_MAX || c.front() == '.') return false;
            parts->emplace_back(c);
        }
        i = j + 1;
    }
    return true;
}

std::string encode_value_name(const char* name) {
    if (!name || !*name) return kDefaultValueFile;
    std::string out;
    for (const char* p = name; *p; ++p) {
        if (*p == '%')
            out += "%25";
        else if (*p == '/')
            out += "%2F";
        else if (*p == '.' && p == name)
            out += "%2E";
        else
            out += *p;
    }
    return out;
}

// The root itself may be a symbolic link (to a state directory elsewhere);
// below it, entries are taken as they are.
bool root_is_dir(const std::string& root) {
    struct stat st;
    return ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Exclusive lock on a key directory while a name is chosen and created in
// it: flock on the directory itself (it belongs to the open directory, and
// leaves no lock file behind to show up in the key). Holders only look up,
// create and rename, so the wait is short; it is still bounded.
constexpr int kKeyLockTries = 2000;  // of 5 ms: 10 s
class KeyLock {
public:
    explicit KeyLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!fd_) return;
        for (int i = 0;; ++i) {
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
            int e = errno;
            if (e == EINTR) continue;
            if (e != EWOULDBLOCK || i >= kKeyLockTries) {
                fd_.reset();
                errno = e;
                return;
            }
            ::usleep(5000);
        }
    }
    bool ok() const { return fd_.get() >= 0; }

private:
    PlatFd fd_;
};

bool is_type(const std::string& path, bool want_dir) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return want_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// Finds `name` in directory `dir` (exact first, then case-insensitively) as a
// directory or a regular file. Stores the name found on disk in *actual.
bool find_entry(const std::string& dir, const std::string& name, bool want_dir, std::string* actual) {
    if (is_type(dir + "/" + name, want_dir)) {
        *actual = name;
        return true;
    }
    PlatDir d(::opendir(dir.c_str()));
    if (!d) return false;
    while (dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] == '.' && name[0] != '.') continue;
        if (::strcasecmp(e->d_name, name.c_str()) != 0) continue;
        std::string cand = e->d_name;
        if (is_type(dir + "/" + cand, want_dir)) {
            *actual = cand;
            return true;
        }
    }
    errno = ENOENT;
    return false;
}

// Directory of a key; creates missing components when `create` is set.
bool key_dir(const char* key, bool create, std::string* dir) {
    std::vector<std::string> parts;
    if (!split_key(key, &parts)) {
        errno = EINVAL;
        return false;
    }
    std::string cur = root_dir();
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(cur, ec);
    }
    if (!root_is_dir(cur)) {
        errno = ENOENT;
        return false;
    }
    for (const std::string& c : parts) {
        std::string found;
        if (find_entry(cur, c, true, &found)) {
            cur += "/" + found;
            continue;
        }
        if (!create) {
            errno = ENOENT;
            return false;
        }
        // Look again under the lock: another writer may just have created
        // the key in another spelling.
        KeyLock lock(cur);
        if (!lock.ok()) return false;
        if (find_entry(cur, c, true, &found)) {
            cur += "/" + found;
            continue;
        }
        std::string next = cur + "/" + c;
        if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (!is_type(next, true)) {
            errno = ENOTDIR;
            return false;
        }
        plat_fsync_dir(cur.c_str());
        cur = next;
    }
    *dir = cur;
    return true;
}

bool value_path(const char* key, const char* value_name, std::string* path) {
    std::string dir, found;
    if (!key_dir(key, false, &dir)) return false;
    if (!find_entry(dir, encode_value_name(value_name), false, &found)) return false;
    *path = dir + "/" + found;
    return true;
}

bool read_all(const std::string& path, std::string* data) {
    PlatFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) return false;
    data->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        data->append(buf, static_cast<size_t>(n));
        if (data->size() > kMaxValueBytes) {
            errno = EFBIG;
            return false;
        }
    }
    return true;
}

}  // namespace

void plat_reg_root(char* out, size_t size) { copy_out(out, size, root_dir()); }

int plat_reg_check_root(char* errbuf, size_t size) {
    copy_out(errbuf, size, "");
    std::string root = root_dir();
    char text[256];
    struct stat st;
    if (::stat(root.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            copy_out(errbuf, size, "registry root [" + root + "] is not a directory");
            return 0;
        }
        if (::access(root.c_str(), R_OK | X_OK) != 0) {
            int e = errno;
            copy_out(errbuf, size,
                     "registry root [" + root + "] cannot be read: " + plat_strerror(e, text, sizeof text));
            return 0;
        }
        return 1;
    }
    int e = errno;
    // Not there yet: an empty registry, made by the first write. A link that
    // leads nowhere is no such case.
    if (e == ENOENT && ::lstat(root.c_str(), &st) != 0) return 1;
    copy_out(errbuf, size, "registry root [" + root + "] cannot be used: " + plat_strerror(e, text, sizeof text));
    return 0;
}

int plat_reg_read(const char* key, const char* value_name, void* out, size_t size, size_t* len) {
    std::string path, data;
    if (!value_path(key, value_name, &path) || !read_all(path, &data)) return 0;
    if (out && size) std::memcpy(out, data.data(), std::min(size, data.size()));
    if (len) *len = data.size();
    return 1;
}

int plat_reg_get(const char* key, const char* value_name, char* out, size_t size) {
    copy_out(out, size, "");
    std::string path, data;
    if (!value_path(key, value_name, &path) || !read_all(path, &data)) return 0;
    size_t nul = data.find('\0');
    if (nul != std::string::npos) data.resize(nul);
    copy_out(out, size, data);
    return 1;
}

int plat_reg_set(const char* key, const char* value_name, const void* data, size_t len, bool create_key) {
    if (len > kMaxValueBytes || (len && !data)) {
        errno = EINVAL;
        return 0;
    }
    std::string dir;
    if (!key_dir(key, create_key, &dir)) return 0;
    std::string name = encode_value_name(value_name);
    if (name.size() > NAME_MAX) {
        errno = ENAMETOOLONG;
        return 0;
    }
    std::string tmp = dir + "/.tmp." + std::to_string(::getpid()) + "." + std::to_string(g_tmp_counter++);
    PlatFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (f.get() < 0) return 0;
    bool ok = plat_write_all(f.get(), data, len, nullptr) == 0 && ::fsync(f.get()) == 0;
    if (ok) {
        // Replace the file that already holds this value, whatever its case;
        // the lock keeps a writer of another spelling from adding a second.
        KeyLock lock(dir);
        std::string found;
        if (find_entry(dir, name, false, &found)) name = found;
        ok = lock.ok() && ::rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0;
    }
    if (!ok) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return 0;
    }
    // The rename itself must reach the disk, or a crash could bring back
    // the old value.
    plat_fsync_dir(dir.c_str());
    return 1;
}

int plat_reg_delete_value(const char* key, const char* value_name) {
    std::string path;
    if (!value_path(key, value_name, &path)) return 0;
    return ::unlink(path.c_str()) == 0 ? 1 : 0;
}

int plat_reg_key_exists(const char* key) {
    std::string dir;
    return key_dir(key, false, &dir) ? 1 : 0;
}

int plat_reg_create_key(const char* key) {
    std::string dir;
    return key_dir(key, true, &dir) ? 1 : 0;
}

int plat_reg_delete_key(const char* key) {
    std::vector<std::string> parts;
    if (!split_key(key, &parts) || parts.empty()) {
        errno = EINVAL;
        return 0;
    }
    std::string dir;
    if (!key_dir(key, false, &dir)) return 0;
    std::string parent = dir.substr(0, dir.rfind('/'));
    std::string doomed = parent + "/.del." + std::to_string(::getpid()) + "." + std::to_string(g_tmp_counter++);
    if (::rename(dir.c_str(), doomed.c_str()) != 0) return 0;
    plat_fsync_dir(parent.c_str());
    std::error_code ec;
    std::filesystem::remove_all(doomed, ec);
    return 1;
}

int plat_reg_enum_subkey(const char* key, int index, char* out, size_t size) {
    copy_out(out, size, "");
    std::string dir;
    if (index < 0 || !key_dir(key, false, &dir)) return 0;
    PlatDir d(::opendir(dir.c_str()));
    if (!d) return 0;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        std::string n = e->d_name;
        if (is_type(dir + "/" + n, true)) names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        int c = ::strcasecmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    if (static_cast<size_t>(index) >= names.size()) return 0;
    copy_out(out, size, names[static_cast<size_t>(index)]);
    return 1;
}

int plat_reg_key_time(const char* key, time_t* out) {
    std::string dir;
    if (!key_dir(key, false, &dir)) return 0;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return 0;
    if (out) *out = st.st_mtime;
    return 1;
}
