/*
 * Serves a Prometheus text exposition of the shared connection table over HTTP. metrics_render
 * first copies every live record without a lock through read_sessions and counts the sessions by
 * state. It then appends the service counters from the header of segment 0 and one set of gauges
 * per session. MetricsRates keeps each slot's last byte count between renders, so a current rate
 * can be derived from two scrapes. MetricsServer parses the configured address, binds, and runs
 * the listening loop on its own thread with an inline task queue, so requests are handled one at a
 * time. stop() waits for that loop to start before stopping it, then joins the thread.
 */
#include "service/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/vuza_progress.h"
#include "common/vuza_stats.h"

namespace {

// Values are cut by input bytes, so a 512-byte user name shows its first 128 bytes, and escaping
// can still make the output longer than 128.
constexpr size_t kLabelMax = 128;  // longest label value shown; records hold up to 512 bytes
constexpr time_t kIoTimeoutSec = 5;
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A monotonic clock keeps rates unaffected by changes of the wall clock; the result is in seconds
// as a double.
double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A text field of a record that may be changing under us: at most `size`
// bytes, up to the first NUL, escaped for a label value.
std::string label_value(const char* field, size_t size) {
    std::string out;
    // strnlen never reads past the field's array even when a writer has left it unterminated.
    // Example: `ab"c` becomes `ab\"c`, while a tab or a byte 0xC3 becomes '?'.
    size_t n = strnlen(field, size);
    if (n > kLabelMax) n = kLabelMax;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < ' ' || c >= 0x7f) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The bound is taken from the array type of the field, so a caller cannot pass a size that does
// not match the field.
template <size_t N>
std::string label_value(const char (&field)[N]) {
    return label_value(field, N);
}

// kStates, the last enumerator, sizes both the name table and the per-state counts, so the names
// must stay in enum order.
enum SessionState { kStarting, kLogin, kIdle, kStor, kRetr, kList, kStates };
constexpr const char* kStateNames[kStates] = {"starting", "login", "idle", "stor", "retr", "list"};

// The checks run in order: a negative pid counts as starting, a record not logged in counts as
// login, and only then is the command consulted. Any other command, including an empty one, counts
// as idle.
SessionState state_of(const VUZA_THREAD_INFO& rec, const std::string& command) {
    if (rec.pid < 0) return kStarting;
    if (!rec.logged_in) return kLogin;
    if (command == "STOR") return kStor;
    if (command == "RETR") return kRetr;
    if (command == "LIST" || command == "NLST") return kList;
    return kIdle;
}

// Each metric family gets its HELP and TYPE lines once, before any of its samples.
void header(std::string* out, const char* name, const char* type, const char* help) {
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

void sample(std::string* out, const char* name, const std::string& labels, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The value is formatted into a 64-byte buffer. An empty label string writes the bare metric name
// without braces.
void sample(std::string* out, const char* name, const std::string& labels, const char* fmt, ...) {
    char value[64];
    va_list ap;
    va_start(ap, fmt);
    cm_vsnprintf(value, sizeof value, fmt, ap);
    va_end(ap);
    *out += name;
    if (!labels.empty()) {
        *out += '{';
        *out += labels;
        *out += '}';
    }
    *out += ' ';
    *out += value;
    *out += '\n';
}

// The copy of one live record as it is rendered; slot and pid together key its rate in
// MetricsRates.
struct Session {
    int slot;
    int pid;
    int64_t bytes;
    std::string labels;
    VuzaProgressFigures progress;  // what the worker measured itself
};

}  // namespace

// Only the view pointers are copied, so segs must hold VUZA_MAX_SEGMENTS entries and the mappings
// must outlive the table.
MetricsTable metrics_table_of(const PlatShm* segs, int slots) {
    MetricsTable t;
    for (int k = 0; k < VUZA_MAX_SEGMENTS; ++k) t.views[k] = segs[k].view;
    t.slots = slots;
    return t;
}

// A slot not seen before, or one now held by another pid, starts a new sample and reports 0.
// Example: 1,000,000 bytes at t=10 s and 3,000,000 at t=12 s give 1,000,000 B/s.
double MetricsRates::update(int slot, int pid, int64_t bytes, double now) {
    auto it = samples_.find(slot);
    if (it == samples_.end() || it->second.pid != pid) {
        samples_[slot] = Sample{pid, bytes, now, 0.0};
        return 0.0;
    }
    Sample& s = it->second;
    double elapsed = now - s.time;
    // The baseline is left as it was, so the next read after half a second measures over the whole
    // interval.
    if (elapsed < 0.5) return s.rate;
    // A new transfer of the same session starts again from 0.
    int64_t delta = bytes >= s.bytes ? bytes - s.bytes : bytes;
    s.rate = static_cast<double>(delta) / elapsed;
    s.bytes = bytes;
    s.time = now;
    return s.rate;
}

// Drops slots that are missing from this read or now held by another pid, so the map holds only
// current sessions.
void MetricsRates::sweep(const std::map<int, int>& seen) {
    for (auto it = samples_.begin(); it != samples_.end();) {
        auto s = seen.find(it->first);
        if (s == seen.end() || s->second != it->second.pid)
            it = samples_.erase(it);
        else
            ++it;
    }
}

namespace {

// One lock-free copy of every live record: the sessions by state, and the
// sessions with their labels and figures.
void read_sessions(const MetricsTable& table, int* states, std::vector<Session>* sessions, std::map<int, int>* seen) {
    // Milliseconds on the progress clock, handed to vuza_progress_read so each record's figures
    // are taken at the same moment.
    const int64_t now_ms = vuza_progress_now_ns() / 1000000;
    for (int n = 0; n < table.slots; ++n) {
        // Slot n lives in segment n / VUZA_SLOTS_PER_SEGMENT; the first unmapped segment ends the
        // scan, and no later slot is shown.
        void* view = table.views[n / VUZA_SLOTS_PER_SEGMENT];
        if (!view) break;
        const VUZA_THREAD_INFO* live = vuza_record(view, n % VUZA_SLOTS_PER_SEGMENT);
        // A relaxed load of pid alone skips free slots (pid 0) before the whole record is copied.
        if (__atomic_load_n(&live->pid, __ATOMIC_RELAXED) == 0) continue;
        // One copy of the record, read without any lock; every text in it is
        // bounded by its field when used.
        VUZA_THREAD_INFO rec;
        std::memcpy(&rec, live, sizeof rec);
        // Checked again on the copy, because the slot may have been freed between the load and the
        // memcpy.
        if (rec.pid == 0) continue;
        std::string command = label_value(rec.command);
        // Starting records (pid < 0) are counted by state but are not listed as sessions.
        ++states[state_of(rec, command)];
        if (rec.pid < 0) continue;
        Session s{n, rec.pid, rec.bytes_moved, "", vuza_progress_read(&rec, now_ms)};
        // The labels are built once and reused by every per-session gauge; command is already
        // escaped.
        s.labels = "slot=\"" + std::to_string(n) + "\",pid=\"" + std::to_string(rec.pid) + "\",user=\"" +
                   label_value(rec.user) + "\",client=\"" + label_value(rec.client_ip) + "\",command=\"" + command +
                   "\"";
        (*seen)[n] = rec.pid;
        sessions->push_back(std::move(s));
    }
}

// The service's transfer counters of the shared header.
void render_counters(std::string* out, VUZA_SHARED_HEADER* hdr) {
    // Reads the counters through the header passed in, which metrics_render takes from views[0].
    VUZA_STATS* st = vuza_stats(hdr);
    struct Counter {
        const char* name;
        const char* help;
        const uint64_t* values;
    } counters[] = {
        {"kl_stp_transfers_started_total", "Transfers begun, by command.", st->started},
        {"kl_stp_transfers_succeeded_total", "Transfers answered with 226, by command.", st->succeeded},
        {"kl_stp_transfers_failed_total", "Transfers that failed, by command.", st->failed},
    };
    // Each counter gets one sample per command in VUZA_STAT_COMMAND_NAMES, labelled with that
    // command's name.
    for (const Counter& c : counters) {
        header(out, c.name, "counter", c.help);
        for (int i = 0; i < VUZA_STAT_COMMANDS; ++i)
            sample(out, c.name, std::string("command=\"") + VUZA_STAT_COMMAND_NAMES[i] + "\"", "%" PRIu64,
                   vuza_stats_load(&c.values[i]));
    }
    // Byte totals are exposed only for the STOR and RETR entries of the bytes array.
    header(out, "kl_stp_bytes_stored_total", "counter", "Bytes of the savesets stored by succeeded STOR transfers.");
    sample(out, "kl_stp_bytes_stored_total", "", "%" PRIu64,
           vuza_stats_load(&st->bytes[static_cast<int>(VuzaStatCommand::Stor)]));
    header(out, "kl_stp_bytes_restored_total", "counter",
           "Bytes of the savesets restored by succeeded RETR transfers.");
    sample(out, "kl_stp_bytes_restored_total", "", "%" PRIu64,
           vuza_stats_load(&st->bytes[static_cast<int>(VuzaStatCommand::Retr)]));
}

// The gauges of each session.
void render_sessions(std::string* out, const std::vector<Session>& sessions, const std::map<int, int>& seen,
                     MetricsRates* rates, double now) {
    header(out, "kl_stp_session_bytes", "gauge", "Bytes moved by the current or last transfer of each session.");
    for (const Session& s : sessions) sample(out, "kl_stp_session_bytes", s.labels, "%" PRId64, s.bytes);
    header(out, "kl_stp_session_rate_bytes_per_second", "gauge",
           "Current transfer rate of each session, measured between two reads of the endpoint.");
    // Without a MetricsRates each session shows 0. Every session is updated before the sweep, so
    // the sweep only forgets slots that this read did not find.
    for (const Session& s : sessions)
        sample(out, "kl_stp_session_rate_bytes_per_second", s.labels, "%.0f",
               rates ? rates->update(s.slot, s.pid, s.bytes, now) : 0.0);
    if (rates) rates->sweep(seen);
    header(out, "kl_stp_session_recent_rate_bytes_per_second", "gauge",
           "Transfer rate of each session over its last 5 seconds, as the worker measures it.");
    for (const Session& s : sessions)
        sample(out, "kl_stp_session_recent_rate_bytes_per_second", s.labels, "%.0f", s.progress.rate);
    header(out, "kl_stp_session_wait_ratio", "gauge",
           "Share of the current or last transfer's time spent waiting, on the network or on storage.");
    for (const Session& s : sessions) {
        // Percentages become ratios: a net_pct of 37 is written as 0.37.
        sample(out, "kl_stp_session_wait_ratio", s.labels + ",on=\"network\"", "%.2f", s.progress.net_pct / 100.0);
        sample(out, "kl_stp_session_wait_ratio", s.labels + ",on=\"storage\"", "%.2f", s.progress.store_pct / 100.0);
    }
}

}  // namespace

// The families are written in a fixed order: up, slots, sessions by state, the counters, then the
// session gauges.
std::string metrics_render(const MetricsTable& table, MetricsRates* rates, double now) {
    std::string out;
    out.reserve(4096);
    header(&out, "kl_stp_up", "gauge", "1 while the service answers.");
    sample(&out, "kl_stp_up", "", "1");
    header(&out, "kl_stp_slots", "gauge", "Connection slots of the service.");
    sample(&out, "kl_stp_slots", "", "%d", table.slots);

    // Zeroed so that states with no session still show a sample of 0.
    int states[kStates] = {};
    std::vector<Session> sessions;
    std::map<int, int> seen;
    read_sessions(table, states, &sessions, &seen);
    header(&out, "kl_stp_sessions", "gauge", "Sessions by state.");
    for (int i = 0; i < kStates; ++i)
        sample(&out, "kl_stp_sessions", std::string("state=\"") + kStateNames[i] + "\"", "%d", states[i]);
    render_counters(&out, static_cast<VUZA_SHARED_HEADER*>(table.views[0]));
    render_sessions(&out, sessions, seen, rates, now);
    return out;
}

int metrics_parse_address(const char* text, std::string* host, int* port, char* errbuf, size_t errbuf_size) {
    std::string_view t(text ? text : "");
    size_t colon;
    if (!t.empty() && t.front() == '[') {
        size_t close = t.find(']');
        if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') {
            cm_set_error(errbuf, errbuf_size, "MetricsAddress %.*s: expected [address]:port",
                         static_cast<int>(t.size()), t.data());
            return 0;
        }
        *host = std::string(t.substr(1, close - 1));
        colon = close + 1;
    } else {
        colon = t.rfind(':');
        // Fails on an empty host (colon at 0) and on a bare IPv6 address such as "::1:9100", whose
        // part before the last colon still contains a colon.
        if (colon == std::string_view::npos || colon == 0 || t.substr(0, colon).find(':') != std::string_view::npos) {
            cm_set_error(errbuf, errbuf_size, "MetricsAddress %.*s: expected address:port", static_cast<int>(t.size()),
                         t.data());
            return 0;
        }
        *host = std::string(t.substr(0, colon));
    }
    std::string_view digits = t.substr(colon + 1);
    int v = 0;
    // At most five digits keep v within int. "[]:80" fails here on its empty host but reports the
    // port message. "0", "70000" and "+80" all fail.
    bool ok = !digits.empty() && digits.size() <= 5 && !host->empty();
    for (char c : digits) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + (c - '0');
    }
    if (!ok || v < 1 || v > 65535) {
        cm_set_error(errbuf, errbuf_size, "MetricsAddress %.*s: the port must be a number from 1 to 65535",
                     static_cast<int>(t.size()), t.data());
        return 0;
    }
    *port = v;
    return 1;
}

namespace {

// The HTTP library accepts without close-on-exec, so a worker the master
// starts meanwhile would inherit the scrape's connection and hold it open
// while it runs. Marks every connection of the metrics port close-on-exec;
// the control connections (another local port) must stay inheritable.
void close_on_exec_connections_of(int port) {
    // Walks the process's own descriptors. It skips the directory's own fd, non-numeric names such
    // as "." and "..", and any fd that is already close-on-exec.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (*end || end == e->d_name || fd == own) continue;
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC)) continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // getsockname fails on anything that is not a socket, so files and pipes are left alone.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
        // Families other than IPv4 and IPv6 give -1, which never matches a port.
        int local = ss.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                    : ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                               : -1;
        // Only close-on-exec is added, and the other fd flags are kept.
        if (local == port) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(dir);
}

// Runs each accepted connection at once on the listening thread: one request
// at a time, and no queue of waiting connections in the process; others wait
// in the kernel's backlog.
class InlineQueue : public httplib::TaskQueue {
public:
    explicit InlineQueue(int port) : port_(port) {}
    void enqueue(std::function<void()> fn) override {
        // Runs before fn, so the connection just accepted is marked before its request is handled.
        close_on_exec_connections_of(port_);
        // The request is handled on the caller's thread, which blocks the listening loop until it
        // is done.
        fn();
    }
    // Nothing is ever queued, so there is nothing to drain.
    void shutdown() override {}

private:
    int port_;
};

}  // namespace

// Kept behind a pointer so the handlers and the thread can hold a stable `self` for as long as the
// server lives.
struct MetricsServer::Impl {
    MetricsTable table;
    httplib::Server server;
    std::thread thread;
    std::mutex mutex;  // guards rates
    MetricsRates rates;
    int port = 0;
    // Set once listen_after_bind returns, so stop() does not wait for a loop that has already
    // ended.
    std::atomic<bool> done{false};  // the listening loop has returned
};

// Every failure returns with impl_ still null, so port() gives 0 and stop() does nothing.
MetricsServer::MetricsServer(const char* config_file, const MetricsTable& table) {
    // With no config file the address stays empty, and metrics stay off.
    char address[256] = "";
    if (config_file && *config_file)
        cm_profile_string(config_file, "VUZA_Server", "MetricsAddress", "", address, sizeof address);
    if (!*address) return;
    std::string host;
    int port = 0;
    char err[512];
    if (!metrics_parse_address(address, &host, &port, err, sizeof err)) {
        LogPrintf("%l0 kl_vuza_main: metrics are off: %s", err);
        std::fprintf(stderr, "kl_vuza_main: metrics are off: %s\n", err);
        return;
    }
    auto impl = std::make_unique<Impl>();
    impl->table = table;
    Impl* self = impl.get();
    httplib::Server& svr = impl->server;
    // Every task queue the server creates runs its tasks inline and marks connections on this
    // port.
    svr.new_task_queue = [port] { return new InlineQueue(port); };
    svr.set_read_timeout(kIoTimeoutSec, 0);
    svr.set_write_timeout(kIoTimeoutSec, 0);
    // One request per connection, so an idle keep-alive client does not hold the only serving
    // thread.
    svr.set_keep_alive_max_count(1);
    svr.set_payload_max_length(4096);
    // SO_REUSEADDR lets a restarted master bind while old connections of the port are still in
    // TIME_WAIT.
    svr.set_socket_options([](socket_t sock) {
        // The listener must not reach the workers the master starts.
        fcntl(sock, F_SETFD, FD_CLOEXEC);
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    // Everything except GET /metrics is answered here, before routing.
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // HEAD would otherwise be answered by the GET route.
        if (req.method != "GET") {
            res.status = 405;
            res.set_header("Allow", "GET");
            res.set_content("only GET /metrics is served\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.path != "/metrics") {
            res.status = 404;
            res.set_content("only GET /metrics is served\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.Get("/metrics", [self](const httplib::Request&, httplib::Response& res) {
        // The mutex guards the rates across renders.
        std::lock_guard<std::mutex> lock(self->mutex);
        res.set_content(metrics_render(self->table, &self->rates, monotonic_seconds()), kContentType);
    });
    if (!svr.bind_to_port(host, port)) {
        LogPrintf("%l0 kl_vuza_main: metrics are off: cannot listen on %s: %s", address, std::strerror(errno));
        std::fprintf(stderr, "kl_vuza_main: metrics are off: cannot listen on %s\n", address);
        return;
    }
    // The port is recorded only once binding has succeeded.
    impl->port = port;
    impl->thread = std::thread([self] {
        self->server.listen_after_bind();
        self->done = true;
    });
    LogPrintf("kl_vuza_main: metrics on http://%s/metrics", address);
    // impl_ is set last, so that only a fully started server is ever seen by stop() and port().
    impl_ = std::move(impl);
}

MetricsServer::~MetricsServer() { stop(); }

// Repeated calls are harmless: the first one resets impl_.
void MetricsServer::stop() {
    if (!impl_) return;
    // A stop before the loop runs would be lost: the server only stops a
    // loop that is running. The loop starts within moments or not at all.
    for (int i = 0; i < 2000 && !impl_->server.is_running() && !impl_->done; ++i) usleep(1000);
    impl_->server.stop();
    // The join must come before the reset, because the thread still uses the server through
    // `self`.
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_.reset();
}

int MetricsServer::port() const { return impl_ ? impl_->port : 0; }
