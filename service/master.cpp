#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/common.h"
#include "platform/platform.h"
#include "common/vuza_stats.h"
#include "service/metrics.h"
#include "service/service.h"
#include "transfer/events.h"

extern char** environ;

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

struct Table {
    PlatShm segs[VUZA_MAX_SEGMENTS];
    int count = 0;
    std::string prefix;
    VUZA_SHARED_HEADER* hdr() const { return static_cast<VUZA_SHARED_HEADER*>(segs[0].view); }
    VUZA_THREAD_INFO* slot(int n) const {
        return vuza_record(segs[n / VUZA_SLOTS_PER_SEGMENT].view, n % VUZA_SLOTS_PER_SEGMENT);
    }
    std::string name(int k) const { return prefix + "_" + std::to_string(k); }
};

void remove_segments(Table* t) {
    for (int k = 0; k < VUZA_MAX_SEGMENTS; ++k) {
        if (t->segs[k].view) plat_shm_close(&t->segs[k]);
        if (k < t->count) plat_shm_unlink(t->name(k).c_str());
    }
}

// Creates the segments; a segment set left behind by a service that is gone
// is replaced, one of a running service is not touched.
bool create_segments(const MasterConfig& cfg, Table* t) {
    t->prefix = cfg.shm_name;
    t->count = (cfg.slots + VUZA_SLOTS_PER_SEGMENT - 1) / VUZA_SLOTS_PER_SEGMENT;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (plat_shm_create(t->name(0).c_str(), VUZA_SEGMENT0_SIZE, &t->segs[0])) break;
        if (errno != EEXIST || attempt == 1) {
            std::fprintf(stderr, "kl_vuza_main: cannot create shared memory /%s: %s\n", t->name(0).c_str(),
                         std::strerror(errno));
            return false;
        }
        PlatShm old;
        int stage = 0;
        if (plat_shm_open(t->name(0).c_str(), VUZA_SEGMENT0_SIZE, &old, &stage)) {
            pid_t owner = static_cast<VUZA_SHARED_HEADER*>(old.view)->service_pid;
            char who[512];
            vuza_describe_owner(static_cast<VUZA_SHARED_HEADER*>(old.view), who, sizeof who);
            plat_shm_close(&old);
            if (owner > 0 && kill(owner, 0) == 0) {
                std::fprintf(stderr,
                             "kl_vuza_main: the shared memory /%s belongs to a running service (%s); "
                             "stop it or choose another SharedMemName\n",
                             t->name(0).c_str(), who);
                return false;
            }
        }
        for (int k = 0; k < VUZA_MAX_SEGMENTS; ++k) plat_shm_unlink(t->name(k).c_str());
    }
    for (int k = 1; k < t->count; ++k) {
        plat_shm_unlink(t->name(k).c_str());
        if (!plat_shm_create(t->name(k).c_str(), VUZA_SEGMENT_SIZE, &t->segs[k])) {
            std::fprintf(stderr, "kl_vuza_main: cannot create shared memory /%s: %s\n", t->name(k).c_str(),
                         std::strerror(errno));
            remove_segments(t);
            return false;
        }
    }
    return true;
}

void fill_service_block(const MasterConfig& cfg, Table* t) {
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

int find_free_slot(const Table& t, int slots) {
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

// Starts "kl_vuza <n>" with the control socket inherited. Returns its pid or -1.
pid_t start_worker(const std::string& worker, int slot, int sock) {
    std::string arg = std::to_string(slot);
    char* argv[] = {const_cast<char*>("kl_vuza"), arg.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // SIGTERM is the master's request to end the session; the worker reads it
    // between commands, so it starts blocked and none is lost or fatal
    // during start-up.
    sigset_t blocked, defaults;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &blocked);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A process group of its own: a Ctrl-C or hang-up of the terminal that
    // runs the service reaches only the master, which ends the sessions in
    // order instead of all of them dying mid-reply.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // The accepted socket is created without close-on-exec so the worker
    // inherits it under the same number.
    (void)sock;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, worker.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

void reap(Table* t, int slots) {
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

int live_workers(const Table& t, int slots) {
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
        cm_set_error(errbuf, errbuf_size, "cannot read configuration file %s: %s", file, std::strerror(errno));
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

int master_run(const MasterConfig& cfg) {
    // Workers find the service ini file through the environment they inherit.
    setenv("KL_VUZA_INI", cfg.config_file.c_str(), 1);

    char errbuf[4096] = "";
    bool log_open = OpenLog("vuza_main", false, errbuf, sizeof errbuf) == 0;
    if (!log_open) std::fprintf(stderr, "kl_vuza_main: logging off: %s\n", errbuf);

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

    // Sessions start in the work directory, not wherever the master was started.
    if (!cfg.work_dir.empty() && chdir(cfg.work_dir.c_str()) != 0)
        LogPrintf("%l1 kl_vuza_main: cannot change to the work directory %s: %s", cfg.work_dir.c_str(),
                  std::strerror(errno));

    Table table;
    if (!create_segments(cfg, &table)) return 1;
    fill_service_block(cfg, &table);

    std::vector<int> listeners;
    int fd4 = listen_on(AF_INET, cfg.bind_address, cfg.port);
    if (fd4 < 0) {
        std::fprintf(stderr, "kl_vuza_main: cannot listen on %s:%d: %s\n", cfg.bind_address.c_str(), cfg.port,
                     std::strerror(errno));
        remove_segments(&table);
        return 1;
    }
    listeners.push_back(fd4);
    if (!cfg.ipv6_disabled) {
        std::string a6 = cfg.bind_address6;
        if (a6.empty()) a6 = cfg.bind_address == "0.0.0.0" ? "::" : (cfg.bind_address == "127.0.0.1" ? "::1" : "");
        if (!a6.empty()) {
            int fd6 = listen_on(AF_INET6, a6, cfg.port);
            if (fd6 >= 0)
                listeners.push_back(fd6);
            else
                LogPrintf("%l2 kl_vuza_main: no IPv6 listener on [%s]:%d: %s", a6.c_str(), cfg.port,
                          std::strerror(errno));
        }
    }
    std::string worker = find_worker(cfg);
    MetricsServer metrics(cfg.config_file.c_str(), metrics_table_of(table.segs, cfg.slots));
    LogPrintf("kl_vuza_main: listening on %s:%d, %d slots, worker %s", cfg.bind_address.c_str(), cfg.port, cfg.slots,
              worker.c_str());
    std::printf("kl_vuza_main: listening on %s port %d (pid %d)\n", cfg.bind_address.c_str(), cfg.port, getpid());
    std::fflush(stdout);

    bool stopping = false;
    time_t stop_deadline = 0;
    bool terminated = false;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({sfd, POLLIN, 0});
        if (!stopping)
            for (int l : listeners) fds.push_back({l, POLLIN, 0});
        int rc = poll(fds.data(), fds.size(), stopping ? 200 : -1);
        if (rc < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) == sizeof si) {
                if (si.ssi_signo == SIGCHLD) {
                    reap(&table, cfg.slots);
                } else if (!stopping) {
                    LogPrintf("kl_vuza_main: stopping on signal %u", si.ssi_signo);
                    stopping = true;
                    stop_deadline = time(nullptr) + cfg.shutdown_grace;
                    for (int l : listeners) close(l);
                    listeners.clear();
                    // Each worker ends its session after the command it is
                    // running (a transfer finishes and gets its reply);
                    // what is left at the deadline is killed.
                    for (int n = 0; n < cfg.slots; ++n)
                        if (pid_t p = table.slot(n)->pid; p > 0) kill(p, SIGTERM);
                }
                struct pollfd p = {sfd, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0) break;
            }
        }
        if (stopping) {
            reap(&table, cfg.slots);
            if (live_workers(table, cfg.slots) == 0) break;
            if (time(nullptr) >= stop_deadline) {
                if (!terminated) {
                    // A worker that started after the first request, or is
                    // still in a command, is asked once more.
                    for (int n = 0; n < cfg.slots; ++n)
                        if (pid_t p = table.slot(n)->pid; p > 0) kill(p, SIGTERM);
                    terminated = true;
                    stop_deadline = time(nullptr) + 2;
                } else {
                    // Killed workers are waited for, so their slots and abort
                    // semaphores are cleaned up before the table goes away.
                    for (int n = 0; n < cfg.slots; ++n) {
                        pid_t p = table.slot(n)->pid;
                        if (p <= 0 || kill(p, SIGKILL) != 0) continue;
                        int status;
                        if (waitpid(p, &status, 0) == p) {
                            RemoveEventObject(VUZA_ACTION_ABORT, p);
                            free_slot(table.slot(n));
                        }
                    }
                    break;
                }
            }
            continue;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int sock = accept4(fds[i].fd, nullptr, nullptr, 0);
            if (sock < 0) continue;
            int slot = find_free_slot(table, cfg.slots);
            if (slot < 0) {
                LogPrintf("%l1 kl_vuza_main: all %d slots are taken, connection refused", cfg.slots);
                refuse(sock, "421 Service not available, closing control connection. No free connection slot.\r\n");
                continue;
            }
            VUZA_THREAD_INFO* rec = table.slot(slot);
            std::memset(rec, 0, sizeof *rec);
            rec->control_socket = sock;
            cm_copy_field(rec->command, "INIT");
            // A taken slot must not be handed out again before the pid is known.
            rec->pid = -1;
            pid_t pid = start_worker(worker, slot, sock);
            if (pid < 0) {
                LogPrintf("%l0 kl_vuza_main: cannot start %s: %s", worker.c_str(), std::strerror(errno));
                free_slot(rec);
                refuse(sock, "421 Service not available, closing control connection. Worker cannot be started.\r\n");
                continue;
            }
            // The worker writes its own pid at start and 0 when it frees the
            // slot; only a slot it has not touched yet gets the pid here, so
            // a session that already ended is not marked taken again.
            int32_t unclaimed = -1;
            __atomic_compare_exchange_n(&rec->pid, &unclaimed, static_cast<int32_t>(pid), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST);
            close(sock);
            LogPrintf("%l3 kl_vuza_main: slot %d served by worker %d", slot, pid);
        }
    }
    reap(&table, cfg.slots);
    metrics.stop();
    remove_segments(&table);
    LogPrintf("kl_vuza_main: stopped");
    if (log_open) CloseLog();
    close(sfd);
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
