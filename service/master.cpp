#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/vuza_stats.h"
#include "platform/platform.h"
#include "service/metrics.h"
#include "service/service.h"
#include "transfer/events.h"

namespace {

constexpr int kMaxSlots = VUZA_MAX_SEGMENTS * VUZA_SLOTS_PER_SEGMENT;

std::string profile(const char* file, const char* key, const char* def) {
    char buf[1024];
    cm_profile_string(file, "VUZA_Server", key, def, buf, sizeof buf);
    return buf;
}

bool profile_bool(const char* file, const char* key, bool def) {
    std::string v = profile(file, key, def ? "TRUE" : "FALSE");
    return strcasecmp(v.c_str(), "TRUE") == 0 || v == "1" || strcasecmp(v.c_str(), "yes") == 0;
}

// A master failure: logged at level 0 (when the log is open) and printed on
// standard error, because an operator starting the service by hand reads
// that first.
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    LogPrintf("%l0 kl_vuza_main: %s", text);
    std::fprintf(stderr, "kl_vuza_main: %s\n", text);
}

const char* errno_text(int err) {
    static char buf[256];
    return plat_strerror(err, buf, sizeof buf);
}

// The connection table: the segments this master created, unmapped and
// removed when it goes away, so every exit of the master leaves none behind.
// A segment set of another running service is never counted here.
class SegmentTable {
public:
    SegmentTable() = default;
    SegmentTable(const SegmentTable&) = delete;
    SegmentTable& operator=(const SegmentTable&) = delete;
    ~SegmentTable() { remove(); }

    PlatShm segs[VUZA_MAX_SEGMENTS];
    int count = 0;  // segments 0..count-1 were created by this master
    std::string prefix;

    VUZA_SHARED_HEADER* hdr() const { return static_cast<VUZA_SHARED_HEADER*>(segs[0].view); }
    VUZA_THREAD_INFO* slot(int n) const {
        return vuza_record(segs[n / VUZA_SLOTS_PER_SEGMENT].view, n % VUZA_SLOTS_PER_SEGMENT);
    }
    std::string name(int k) const { return prefix + "_" + std::to_string(k); }

    void remove() {
        for (int k = 0; k < VUZA_MAX_SEGMENTS; ++k) {
            if (segs[k].view) plat_shm_close(&segs[k]);
            if (k < count) plat_shm_unlink(name(k).c_str());
        }
        count = 0;
    }
};

// 1 when segment 0 is held by a running service (reported), 0 when it is
// free or was left by one that is gone.
bool owned_by_running_service(const std::string& name) {
    PlatShm old;
    int stage = 0;
    if (!plat_shm_open(name.c_str(), VUZA_SEGMENT0_SIZE, &old, &stage)) return false;
    auto* h = static_cast<VUZA_SHARED_HEADER*>(old.view);
    pid_t owner = h->service_pid;
    char who[512];
    vuza_describe_owner(h, who, sizeof who);
    plat_shm_close(&old);
    if (owner <= 0 || kill(owner, 0) != 0) return false;
    report("the shared memory /%s belongs to a running service (%s); stop it or choose another SharedMemName",
           name.c_str(), who);
    return true;
}

// Creates the segments; a segment set left behind by a service that is gone
// is replaced, one of a running service is not touched.
bool create_segments(const MasterConfig& cfg, SegmentTable* t) {
    t->prefix = cfg.shm_name;
    const int wanted = (cfg.slots + VUZA_SLOTS_PER_SEGMENT - 1) / VUZA_SLOTS_PER_SEGMENT;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (plat_shm_create(t->name(0).c_str(), VUZA_SEGMENT0_SIZE, &t->segs[0])) break;
        const int err = errno;
        if (err != EEXIST || attempt == 1) {
            report("cannot create shared memory /%s: %s", t->name(0).c_str(), errno_text(err));
            return false;
        }
        if (owned_by_running_service(t->name(0))) return false;
        for (int k = 0; k < VUZA_MAX_SEGMENTS; ++k) plat_shm_unlink(t->name(k).c_str());
    }
    t->count = 1;
    for (int k = 1; k < wanted; ++k) {
        plat_shm_unlink(t->name(k).c_str());
        if (!plat_shm_create(t->name(k).c_str(), VUZA_SEGMENT_SIZE, &t->segs[k])) {
            report("cannot create shared memory /%s: %s", t->name(k).c_str(), errno_text(errno));
            return false;
        }
        t->count = k + 1;
    }
    return true;
}

void fill_service_block(const MasterConfig& cfg, SegmentTable* t) {
    VUZA_SHARED_HEADER* h = t->hdr();
    h->service_pid = getpid();
    gethostname(h->host_name, sizeof h->host_name - 1);
    h->segment_count = t->count;
    cm_copy_field(h->bin_dir, cfg.bin_dir);
    cm_copy_field(h->work_dir, cfg.work_dir);
    cm_copy_field(h->read_dir, cfg.read_dir);
    cm_copy_field(h->write_dir, cfg.write_dir);
    h->slot_count = cfg.slots;
    h->listen_port = cfg.port;
    h->auth_on = cfg.auth_on ? 1 : 0;
    cm_copy_field(h->com_target, cfg.com_target);
    h->ipv6_disabled = cfg.ipv6_disabled ? 1 : 0;
    h->login_enabled = cfg.login_enabled ? 1 : 0;
    cm_strlcpy(vuza_owner_config(h), cfg.config_file, VUZA_OWNER_CONFIG_SIZE);
    *vuza_kms_retry_count(t->segs[0].view) = cfg.kms_retry_count;
}

int listen_on(int family, const std::string& address, int port) {
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) return -1;
        len = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr) != 1) return -1;
        len = sizeof *sa;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 128) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string find_worker(const MasterConfig& cfg) {
    if (!cfg.worker_path.empty()) return cfg.worker_path;
    char dir[PATH_MAX];
    plat_exe_dir(dir, sizeof dir);
    for (const char* rel : {"/kl_vuza", "/../worker/kl_vuza"}) {
        std::string p = std::string(dir) + rel;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return std::string(dir) + "/kl_vuza";
}

int find_free_slot(const SegmentTable& t, int slots) {
    for (int n = 0; n < slots; ++n)
        if (t.slot(n)->pid == 0) return n;
    return -1;
}

void free_slot(VUZA_THREAD_INFO* rec) {
    rec->pid = 0;
    rec->client_name[0] = '\0';
    rec->user[0] = '\0';
    cm_copy_field(rec->command, "EXIT");
}

// Starts "kl_vuza <n>" with the control socket inherited: the accepted
// socket is created without close-on-exec, so the worker finds it under the
// same number. Returns its pid, or -1 with errno.
pid_t start_worker(const std::string& worker, int slot) {
    std::string arg = std::to_string(slot);
    // plat_spawn starts argv[0], so it is the path found, not the bare name.
    const char* argv[] = {worker.c_str(), arg.c_str(), nullptr};
    PlatSpawn start;
    start.argv = argv;
    start.search_path = false;
    // A process group of its own: a Ctrl-C or hang-up of the terminal that
    // runs the service reaches only the master, which ends the sessions in
    // order instead of all of them dying mid-reply.
    start.new_group = true;
    // SIGTERM is the master's request to end the session; the worker reads it
    // between commands, so it starts blocked and none is lost or fatal
    // during start-up.
    start.blocked_signal = SIGTERM;
    int pid = 0;
    if (int rc = plat_spawn(start, &pid)) {
        errno = rc;
        return -1;
    }
    return static_cast<pid_t>(pid);
}

void reap(SegmentTable* t, int slots) {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        // A worker killed outright leaves its abort semaphore behind.
        RemoveEventObject(VUZA_ACTION_ABORT, pid);
        for (int n = 0; n < slots; ++n) {
            VUZA_THREAD_INFO* rec = t->slot(n);
            if (rec->pid == pid) {
                LogPrintf("%l2 kl_vuza_main: worker %d of slot %d ended without freeing its slot (status %d)", pid, n,
                          status);
                free_slot(rec);
            }
        }
    }
}

int live_workers(const SegmentTable& t, int slots) {
    int n = 0;
    for (int i = 0; i < slots; ++i)
        if (t.slot(i)->pid != 0) ++n;
    return n;
}

void refuse(int sock, const char* text) {
    ssize_t rc = send(sock, text, std::strlen(text), MSG_NOSIGNAL);
    (void)rc;
    shutdown(sock, SHUT_WR);
    close(sock);
}

}  // namespace

int master_read_config(const char* file, MasterConfig* cfg, char* errbuf, size_t errbuf_size) {
    if (!file || !*file) {
        cm_set_error(errbuf, errbuf_size, "no configuration file given");
        return 0;
    }
    if (access(file, R_OK) != 0) {
        cm_set_error(errbuf, errbuf_size, "cannot read configuration file %s: %s", file, errno_text(errno));
        return 0;
    }
    char abs[PATH_MAX];
    cfg->config_file = realpath(file, abs) ? abs : file;
    const char* f = cfg->config_file.c_str();
    cfg->port = cm_profile_int(f, "VUZA_Server", "Port", cfg->port);
    cfg->bind_address = profile(f, "BindAddress", cfg->bind_address.c_str());
    cfg->bind_address6 = profile(f, "BindAddress6", "");
    cfg->ipv6_disabled = profile_bool(f, "DisableIPv6", false);
    cfg->shm_name = profile(f, "SharedMemName", VUZA_SHAREDMEM_DEFAULT);
    cfg->slots = cm_profile_int(f, "VUZA_Server", "Slots", cfg->slots);
    cfg->bin_dir = profile(f, "BinDir", "");
    cfg->work_dir = profile(f, "WorkDir", "");
    cfg->read_dir = profile(f, "ReadDir", "");
    cfg->write_dir = profile(f, "WriteDir", "");
    cfg->auth_on = profile_bool(f, "AuthOn", false);
    cfg->com_target = profile(f, "ComTarget", "");
    cfg->login_enabled = profile_bool(f, "LoginEnabled", true);
    cfg->kms_retry_count = cm_profile_int(f, "VUZA_Server", "KmsRetryCount", cfg->kms_retry_count);
    cfg->worker_path = profile(f, "WorkerPath", "");
    cfg->shutdown_grace = cm_profile_int(f, "VUZA_Server", "ShutdownGrace", cfg->shutdown_grace);
    if (cfg->shm_name.empty() || cfg->shm_name.size() > 64 || cfg->shm_name.find('/') != std::string::npos) {
        cm_set_error(errbuf, errbuf_size, "SharedMemName must be a plain name of at most 64 characters");
        return 0;
    }
    if (cfg->slots < 1 || cfg->slots > kMaxSlots) {
        cm_set_error(errbuf, errbuf_size, "Slots must lie between 1 and %d", kMaxSlots);
        return 0;
    }
    if (cfg->port < 1 || cfg->port > 65534) {
        cm_set_error(errbuf, errbuf_size, "Port must lie between 1 and 65534 (the data port is Port + 1)");
        return 0;
    }
    return 1;
}

namespace {

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What the running master holds.
struct Master {
    explicit Master(const MasterConfig& c) : cfg(c) {}
    const MasterConfig& cfg;
    SegmentTable table;
    std::vector<int> listeners;  // closed by stop_listening
    PlatFd signals;              // signalfd of SIGCHLD, SIGTERM, SIGINT, SIGHUP
    std::string worker;
    bool stopping = false;
    bool terminated = false;    // the second SIGTERM round has been sent
    int64_t stop_deadline = 0;  // monotonic ms

    ~Master() { stop_listening(); }
    void stop_listening() {
        for (int l : listeners) close(l);
        listeners.clear();
    }
    void signal_workers(int sig) {
        for (int n = 0; n < cfg.slots; ++n)
            if (pid_t p = table.slot(n)->pid; p > 0) kill(p, sig);
    }
};

// Stop and child signals are taken from a descriptor by the main loop, never
// by a handler.
void take_signals(Master* m) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    m->signals.reset(signalfd(-1, &mask, SFD_CLOEXEC));
}

// The IPv4 listener (required) and the IPv6 one (when wanted and possible).
bool open_listeners(Master* m) {
    const MasterConfig& cfg = m->cfg;
    int fd4 = listen_on(AF_INET, cfg.bind_address, cfg.port);
    if (fd4 < 0) {
        report("cannot listen on %s:%d: %s", cfg.bind_address.c_str(), cfg.port, errno_text(errno));
        return false;
    }
    m->listeners.push_back(fd4);
    if (cfg.ipv6_disabled) return true;
    std::string a6 = cfg.bind_address6;
    if (a6.empty()) a6 = cfg.bind_address == "0.0.0.0" ? "::" : (cfg.bind_address == "127.0.0.1" ? "::1" : "");
    if (a6.empty()) return true;
    int fd6 = listen_on(AF_INET6, a6, cfg.port);
    if (fd6 >= 0)
        m->listeners.push_back(fd6);
    else
        LogPrintf("%l2 kl_vuza_main: no IPv6 listener on [%s]:%d: %s", a6.c_str(), cfg.port, errno_text(errno));
    return true;
}

// No new connections; each worker ends its session after the command it is
// running (a transfer finishes and gets its reply); what is left at the
// deadline is killed.
void begin_stop(Master* m, unsigned signo) {
    LogPrintf("kl_vuza_main: stopping on signal %u", signo);
    m->stopping = true;
    m->stop_deadline = now_ms() + cm_wait_ms("shutdown_grace", 1000L * m->cfg.shutdown_grace);
    m->stop_listening();
    m->signal_workers(SIGTERM);
}

void read_signals(Master* m) {
    signalfd_siginfo si;
    while (read(m->signals.get(), &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGCHLD)
            reap(&m->table, m->cfg.slots);
        else if (!m->stopping)
            begin_stop(m, si.ssi_signo);
        pollfd p = {m->signals.get(), POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
    }
}

// One round of the stop: true when every worker is gone (or was killed).
bool stop_round(Master* m) {
    reap(&m->table, m->cfg.slots);
    if (live_workers(m->table, m->cfg.slots) == 0) return true;
    if (now_ms() < m->stop_deadline) return false;
    if (!m->terminated) {
        // A worker that started after the first request, or is still in a
        // command, is asked once more.
        m->signal_workers(SIGTERM);
        m->terminated = true;
        m->stop_deadline = now_ms() + cm_wait_ms("shutdown_kill", 2000);
        return false;
    }
    // Killed workers are waited for, so their slots and abort semaphores are
    // cleaned up before the table goes away.
    for (int n = 0; n < m->cfg.slots; ++n) {
        pid_t p = m->table.slot(n)->pid;
        if (p <= 0 || kill(p, SIGKILL) != 0) continue;
        int status;
        if (waitpid(p, &status, 0) == p) {
            RemoveEventObject(VUZA_ACTION_ABORT, p);
            free_slot(m->table.slot(n));
        }
    }
    return true;
}

// Hands an accepted connection to a worker in a free slot, or refuses it.
void serve_connection(Master* m, int sock) {
    const int slots = m->cfg.slots;
    int slot = find_free_slot(m->table, slots);
    if (slot < 0) {
        LogPrintf("%l1 kl_vuza_main: all %d slots are taken, connection refused", slots);
        refuse(sock, "421 Service not available, closing control connection. No free connection slot.\r\n");
        return;
    }
    VUZA_THREAD_INFO* rec = m->table.slot(slot);
    std::memset(rec, 0, sizeof *rec);
    rec->control_socket = sock;
    cm_copy_field(rec->command, "INIT");
    // A taken slot must not be handed out again before the pid is known.
    rec->pid = -1;
    pid_t pid = start_worker(m->worker, slot);
    if (pid < 0) {
        LogPrintf("%l0 kl_vuza_main: cannot start %s: %s", m->worker.c_str(), errno_text(errno));
        free_slot(rec);
        refuse(sock, "421 Service not available, closing control connection. Worker cannot be started.\r\n");
        return;
    }
    // The worker writes its own pid at start and 0 when it frees the slot;
    // only a slot it has not touched yet gets the pid here, so a session that
    // already ended is not marked taken again.
    int32_t unclaimed = -1;
    __atomic_compare_exchange_n(&rec->pid, &unclaimed, static_cast<int32_t>(pid), false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    close(sock);
    LogPrintf("%l3 kl_vuza_main: slot %d served by worker %d", slot, pid);
}

// Accepts and serves until the stop has ended every worker.
void serve(Master* m) {
    const long stop_poll_ms = cm_wait_ms("shutdown_poll", 200);
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({m->signals.get(), POLLIN, 0});
        if (!m->stopping)
            for (int l : m->listeners) fds.push_back({l, POLLIN, 0});
        int rc = poll(fds.data(), fds.size(), m->stopping ? static_cast<int>(stop_poll_ms) : -1);
        if (rc < 0 && errno != EINTR) {
            report("waiting for connections failed: %s", errno_text(errno));
            return;
        }
        if (fds[0].revents & POLLIN) read_signals(m);
        if (m->stopping) {
            if (stop_round(m)) return;
            continue;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int sock = accept4(fds[i].fd, nullptr, nullptr, 0);
            if (sock >= 0) serve_connection(m, sock);
        }
    }
}

}  // namespace

int master_run(const MasterConfig& cfg) {
    // Workers find the service ini file through the environment they inherit.
    setenv("KL_VUZA_INI", cfg.config_file.c_str(), 1);

    char errbuf[4096] = "";
    bool log_open = OpenLog("vuza_main", false, errbuf, sizeof errbuf) == 0;
    if (!log_open) std::fprintf(stderr, "kl_vuza_main: logging off: %s\n", errbuf);

    Master m(cfg);
    take_signals(&m);

    // Sessions start in the work directory, not wherever the master was started.
    if (!cfg.work_dir.empty() && chdir(cfg.work_dir.c_str()) != 0)
        LogPrintf("%l1 kl_vuza_main: cannot change to the work directory %s: %s", cfg.work_dir.c_str(),
                  errno_text(errno));

    if (!create_segments(cfg, &m.table) || !open_listeners(&m)) {
        if (log_open) CloseLog();
        return 1;
    }
    fill_service_block(cfg, &m.table);
    m.worker = find_worker(cfg);
    MetricsServer metrics(cfg.config_file.c_str(), metrics_table_of(m.table.segs, cfg.slots));
    LogPrintf("kl_vuza_main: listening on %s:%d, %d slots, worker %s", cfg.bind_address.c_str(), cfg.port, cfg.slots,
              m.worker.c_str());
    std::printf("kl_vuza_main: listening on %s port %d (pid %d)\n", cfg.bind_address.c_str(), cfg.port, getpid());
    std::fflush(stdout);

    serve(&m);
    reap(&m.table, cfg.slots);
    metrics.stop();
    m.table.remove();
    LogPrintf("kl_vuza_main: stopped");
    if (log_open) CloseLog();
    return 0;
}

int master_main(int argc, char** argv) {
    const char* config = nullptr;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf(
                "Usage: kl_vuza_main [--config FILE] [--port N]\n"
                "Starts the STP Service: listens for backup clients and serves each\n"
                "connection with a kl_vuza worker.\n"
                "  --config FILE  service ini file (section [VUZA_Server]); default: the\n"
                "                 registry value VUZA_INI\n"
                "  --port N       listen port (overrides Port of the ini file)\n");
            return 0;
        }
        if (a == "--config" && i + 1 < argc) {
            config = argv[++i];
        } else if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            if (*end || v < 1 || v > 65534) {
                std::fprintf(stderr, "kl_vuza_main: invalid port %s\n", argv[i]);
                return 2;
            }
            port = static_cast<int>(v);
        } else {
            std::fprintf(stderr, "kl_vuza_main: unknown argument %s (try --help)\n", argv[i]);
            return 2;
        }
    }
    char fromreg[1024] = "";
    if (!config) {
        cm_vuza_ini_path(fromreg, sizeof fromreg);
        config = fromreg;
    }
    MasterConfig cfg;
    char errbuf[1024];
    if (!master_read_config(config, &cfg, errbuf, sizeof errbuf)) {
        std::fprintf(stderr, "kl_vuza_main: %s\n", errbuf);
        return 1;
    }
    if (port) cfg.port = port;
    return master_run(cfg);
}
