// Event log, shared memory, Windows Sockets numbers and system facts on Linux.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Does the usual cut-and-terminate copy, taking a string_view so text without a terminator can be
// copied.
void copy_out(char* out, size_t size, std::string_view s) {
    if (!out || size == 0) return;
    size_t n = std::min(s.size(), size - 1);
    if (n) std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

// The longest event text kept; longer texts are cut to this many bytes.
constexpr size_t kEventTextMax = 511;

// Levels 0 and 1 have their own names, and every other value, negative ones included, reports as
// an error. level_priority maps levels the same way.
const char* level_name(int level) {
    switch (level) {
        case 0:
            return "INFORMATION";
        case 1:
            return "WARNING";
        default:
            return "ERROR";
    }
}

int level_priority(int level) {
    switch (level) {
        case 0:
            return LOG_INFO;
        case 1:
            return LOG_WARNING;
        default:
            return LOG_ERR;
    }
}

void event_file_path(char* out, size_t size) {
    const char* env = std::getenv("KL_EVENT_LOG_FILE");
    // The environment variable takes precedence over the registry value. An empty result sends
    // events to the system log only.
    if (env && *env) {
        copy_out(out, size, env);
        return;
    }
    if (!plat_reg_get("SOFTWARE\\Rezudori\\redude", "EventLogFile", out, size)) copy_out(out, size, "");
}

// "/name" of a segment; false when the name is not a plain name.
bool shm_name(const char* name, std::string* out) {
    if (!name) return false;
    std::string_view n(name);
    // One leading '/' is optional, so "seg" and "/seg" name the same segment. An empty name, a
    // name with another '/' or one longer than 250 characters is refused.
    if (!n.empty() && n.front() == '/') n.remove_prefix(1);
    if (n.empty() || n.size() > 250 || n.find('/') != std::string_view::npos) return false;
    out->assign(1, '/');  // assign + append: GCC 12 warns falsely on "/" then append
    out->append(n.data(), n.size());
    return true;
}

struct WsaEntry {
    int code;
    const char* text;
};

// First match wins, as in the original table.
constexpr WsaEntry kWsaTexts[] = {
    {10013, "Permission denied."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10047, "Address family not supported by protocol family."},
    {10037, "Operation already in progress."},
    {10053, "Software caused connection abort."},
    {10061, "Connection refused."},
    {10054, "Connection reset by peer."},
    {10039, "Destination address required."},
    {10014, "Bad address."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10036, "Operation now in progress."},
    {10004, "Interrupted function call."},
    {10022, "Invalid argument."},
    {10056, "Socket is already connected."},
    {10024, "Too many open files."},
    {10040, "Message too long."},
    {10050, "Network is down."},
    {10052, "Network dropped connection on reset."},
    {10051, "Network is unreachable."},
    {10055, "No buffer space available."},
    {10042, "Bad protocol option."},
    {10057, "Socket is not connected."},
    {10038, "Socket operation on non-socket."},
    {10045, "Operation not supported."},
    {10046, "Protocol family not supported."},
    {10067, "Too many processes."},
    {10043, "Protocol not supported."},
    {10041, "Protocol wrong type for socket."},
    {10058, "Cannot send after socket shutdown."},
    {10044, "Socket type not supported."},
    {10060, "Connection timed out."},
    {10035, "Resource temporarily unavailable."},
    {11001, "Host not found."},
    {10093, "Successful WSAStartup not yet performed."},
    {11004, "Valid name, no data record of requested type."},
    {11003, "This is a non-recoverable error."},
    {10091, "Network subsystem is unavailable."},
    {11002, "Non-authoritative host not found."},
    {10092, "WINSOCK.DLL version out of range."},
    {10101, "Graceful shutdown in progress."},
};

}  // namespace

// --------------------------------------------------------------- event log

void plat_event_report(const char* source, int level, uint32_t event_id, const char* text) {
    // A null or empty source falls back to a fixed name, which serves as both the syslog ident and
    // the source in the file line.
    const char* src = source && *source ? source : "kl_vuza";
    char msg[kEventTextMax + 1];
    copy_out(msg, sizeof msg, text ? text : "");
    // Line breaks become spaces so that each event stays one line in the file and in the system
    // log.
    for (char* p = msg; *p; ++p)
        if (*p == '\n' || *p == '\r') *p = ' ';

    {
        // openlog keeps the ident pointer, so it must outlive the call.
        static std::mutex mu;
        static char ident[64];
        // openlog sets process-wide state, so the mutex keeps another thread from changing the
        // ident between openlog and syslog.
        std::lock_guard<std::mutex> lock(mu);
        copy_out(ident, sizeof ident, src);
        openlog(ident, LOG_PID, LOG_USER);
        syslog(level_priority(level), "%s %u: %s", level_name(level), event_id, msg);
        closelog();
    }

    char path[4096];
    event_file_path(path, sizeof path);
    // With no file configured, the event goes to syslog only.
    if (!path[0]) return;
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    char line[kEventTextMax + 256];
    // %.64s caps the source at 64 bytes. Together with the capped message and the fixed-size
    // fields, this keeps the line within the buffer's extra 256 bytes.
    int n = std::snprintf(line, sizeof line, "%s %.64s %s %u %s\n", stamp, src, level_name(level), event_id, msg);
    if (n <= 0) return;
    // snprintf returns the length it wanted, so the count is clamped to what was actually stored.
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
    // O_APPEND makes each write land at the current end, even when several processes append to the
    // file.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return;
    // One write per event, so concurrent workers never interleave lines.
    ssize_t w;
    do {
        w = ::write(fd, line, len);
    } while (w < 0 && errno == EINTR);
    ::close(fd);
}

// ----------------------------------------------------------- shared memory

PlatShm::PlatShm(PlatShm&& o) noexcept : fd(o.fd), view(o.view), size(o.size) {
    // The source is left empty so that its destructor unmaps and closes nothing.
    o.fd = -1;
    o.view = nullptr;
    o.size = 0;
}

PlatShm& PlatShm::operator=(PlatShm&& o) noexcept {
    if (this != &o) {
        // The target releases its own mapping before taking over the other's. A self-move is
        // skipped so it does not close what it would then keep.
        plat_shm_close(this);
        fd = o.fd;
        view = o.view;
        size = o.size;
        o.fd = -1;
        o.view = nullptr;
        o.size = 0;
    }
    return *this;
}

PlatShm::~PlatShm() { plat_shm_close(this); }

// Creates a new segment only, since O_EXCL fails when the name exists. It returns 1 on success and
// 0 with errno set on failure.
int plat_shm_create(const char* name, size_t size, PlatShm* out) {
    std::string n;
    if (!out || size == 0 || !shm_name(name, &n)) {
        errno = EINVAL;
        return 0;
    }
    int fd = ::shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    // A umask cannot widen it, but make the owner-only mode explicit anyway.
    (void)::fchmod(fd, 0600);
    void* view = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
        view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // A failed resize or map also removes the name, so no segment of the wrong size is left behind
    // for a later open.
    if (view == MAP_FAILED) {
        int e = errno;
        ::close(fd);
        ::shm_unlink(n.c_str());
        errno = e;
        return 0;
    }
    // out's previous mapping is dropped only once the new one is ready, so a failure leaves out as
    // it was.
    plat_shm_close(out);
    out->fd = fd;
    out->view = view;
    out->size = size;
    return 1;
}

// Maps an existing segment of at least size bytes. stage is 1 when the failure came before or in
// shm_open and 2 after it, which tells a missing segment apart from one that cannot be used.
int plat_shm_open(const char* name, size_t size, PlatShm* out, int* stage) {
    int dummy;
    if (!stage) stage = &dummy;
    *stage = 1;
    std::string n;
    if (!out || size == 0 || !shm_name(name, &n)) {
        errno = EINVAL;
        return 0;
    }
    int fd = ::shm_open(n.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return 0;
    *stage = 2;
    struct stat st;
    // A segment shorter than size is refused with EINVAL, since touching the mapping past the
    // object's end raises SIGBUS.
    int bad = ::fstat(fd, &st) != 0 ? errno : (static_cast<size_t>(st.st_size) < size ? EINVAL : 0);
    if (bad) {
        ::close(fd);
        errno = bad;
        return 0;
    }
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        int e = errno;
        ::close(fd);
        errno = e;
        return 0;
    }
    plat_shm_close(out);
    out->fd = fd;
    out->view = view;
    out->size = size;
    return 1;
}

// Always leaves shm empty, even when a step fails. It returns 0 when munmap or close failed and 1
// otherwise.
int plat_shm_close(PlatShm* shm) {
    if (!shm) return 0;
    int ok = 1;
    if (shm->view && ::munmap(shm->view, shm->size) != 0) ok = 0;
    if (shm->fd >= 0 && ::close(shm->fd) != 0) ok = 0;
    shm->view = nullptr;
    shm->fd = -1;
    shm->size = 0;
    return ok;
}

int plat_shm_unlink(const char* name) {
    std::string n;
    if (!shm_name(name, &n)) {
        errno = EINVAL;
        return 0;
    }
    return ::shm_unlink(n.c_str()) == 0 ? 1 : 0;
}

// ------------------------------------------------- Windows Sockets numbers

int plat_wsa_from_errno(int err) {
    // Maps an errno to the Windows Sockets number whose kWsaTexts entry describes it; for example,
    // ECONNRESET maps to 10054, "Connection reset by peer.". An errno that is not listed is
    // returned unchanged.
    switch (err) {
        case ECONNRESET:
            return 10054;
        case EAGAIN:
            return 10035;
#if EWOULDBLOCK != EAGAIN
        // Guarded because, where both names share a value, a second case label would not compile.
        case EWOULDBLOCK:
            return 10035;
#endif
        case EADDRINUSE:
            return 10048;
        case EACCES:
        case EPERM:
            return 10013;
        case ECONNREFUSED:
            return 10061;
        case EADDRNOTAVAIL:
            return 10049;
        case EAFNOSUPPORT:
            return 10047;
        case EALREADY:
            return 10037;
        case ECONNABORTED:
            return 10053;
        case EDESTADDRREQ:
            return 10039;
        case EFAULT:
            return 10014;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        case EINPROGRESS:
            return 10036;
        case EINTR:
            return 10004;
        case EINVAL:
            return 10022;
        case EISCONN:
            return 10056;
        case EMFILE:
            return 10024;
        case EMSGSIZE:
            return 10040;
        case ENETDOWN:
            return 10050;
        case ENETRESET:
            return 10052;
        case ENETUNREACH:
            return 10051;
        case ENOBUFS:
            return 10055;
        case ENOPROTOOPT:
            return 10042;
        case ENOTCONN:
            return 10057;
        case ENOTSOCK:
        case EBADF:
            return 10038;
        case EOPNOTSUPP:
            return 10045;
#if ENOTSUP != EOPNOTSUPP
        // Guarded for the same reason: equal values would make a duplicate case label.
        case ENOTSUP:
            return 10045;
#endif
        case EPFNOSUPPORT:
            return 10046;
        case EPROTONOSUPPORT:
            return 10043;
        case EPROTOTYPE:
            return 10041;
        case EPIPE:
        case ESHUTDOWN:
            return 10058;
        case ESOCKTNOSUPPORT:
            return 10044;
        case ETIMEDOUT:
            return 10060;
        default:
            return err;
    }
}

// Does a linear search in which the first entry with the code wins; an unknown code gets a fixed
// text.
const char* plat_wsa_text(int code) {
    for (const WsaEntry& e : kWsaTexts)
        if (e.code == code) return e.text;
    return "Unknown error code.";
}

// ------------------------------------------------------------ system facts

const char* plat_os_info() {
    // Built once on the first call. C++ makes the start of a local static thread-safe, and the
    // returned pointer stays valid for the life of the program.
    static const std::string info = [] {
        struct utsname u;
        if (::uname(&u) != 0) return std::string("Linux");
        return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
    }();
    return info.c_str();
}

void plat_exe_dir(char* out, size_t size) {
    char buf[4096];
    // readlink does not terminate its output, so the length n is used, and the buffer is read one
    // short to stay within bounds.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        copy_out(out, size, ".");
        return;
    }
    std::string_view p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    // "/usr/bin/app" gives "/usr/bin", "/app" gives "/", and a name without '/' gives ".".
    if (slash == std::string_view::npos)
        p = ".";
    else if (slash == 0)
        p = "/";
    else
        p = p.substr(0, slash);
    copy_out(out, size, p);
}
