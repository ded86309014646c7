// Worker start-up and shutdown: attach to the shared table, read the
// per-connection settings, identify the client, greet it, and at the end free
// the slot again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/version.h"
#include "transfer/dataconn.h"
#include "transfer/events.h"
#include "worker/media_dispatch.h"
#include "worker/worker.h"

VuzaWorker g_vuza;

const char* vuza_version() {
    static char text[255];
    if (!text[0]) cm_snprintf(text, sizeof text, "%s Build: %s", kl_release_name, kl_build_id);
    return text;
}

namespace {

void print_usage() {
    std::printf("KL_VUZA %s. \nUsage: KL_VUZA <PROC_NUM>. This is not a standalone program. Run KL_VUZA_MAIN first.\n",
                vuza_version());
    std::fflush(stdout);
}

// PROC_NUM: plain decimal digits naming a slot that can exist.
bool parse_proc_num(const char* text, int* out) {
    if (!text || !*text || std::strlen(text) > 5) return false;
    int v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    if (v >= VUZA_MAX_SEGMENTS * VUZA_SLOTS_PER_SEGMENT) return false;
    *out = v;
    return true;
}

void shm_segment_name(int k, char* out, size_t size) {
    char ini[1024];
    char prefix[128];
    cm_vuza_ini_path(ini, sizeof ini);
    cm_profile_string(ini, "VUZA_Server", "SharedMemName", VUZA_SHAREDMEM_DEFAULT, prefix, sizeof prefix);
    if (!prefix[0]) cm_strlcpy(prefix, VUZA_SHAREDMEM_DEFAULT, sizeof prefix);
    cm_snprintf(out, size, "%s_%d", prefix, k);
}

// Opens and maps segment k; on failure prints the reason and returns the exit
// status to use, else 0.
int map_segment(int k) {
    char name[160];
    shm_segment_name(k, name, sizeof name);
    int stage = 0;
    size_t size = k == 0 ? VUZA_SEGMENT0_SIZE : VUZA_SEGMENT_SIZE;
    if (plat_shm_open(name, size, &g_vuza.segs[k], &stage)) return 0;
    int err = errno;
    char text[256];
    std::printf("SHARED_MEM: [%s]\n", plat_strerror(err, text, sizeof text));
    std::fflush(stdout);
    return stage == 1 ? (err ? err : 1) : 1;
}

// Every mapped segment: the worker maps segment 0 and the one of its slot,
// which need not be next to each other.
void unmap_segments() {
    for (int k = 0; k < VUZA_MAX_SEGMENTS; ++k) {
        PlatShm& s = g_vuza.segs[k];
        if (!s.view) continue;
        if (munmap(s.view, s.size) != 0) LogPrintf("%l0 STP Service: Unable to unmap shared memory segment");
        s.view = nullptr;
        if (s.fd >= 0 && close(s.fd) != 0) LogPrintf("%l0 STP Service: Unable to close shared memory handle");
        s.fd = -1;
    }
}

// The control connection's own failure: a data connection's error must not
// change how the session ends.
const char* socket_error_text(char* buf, size_t size) { return GetErrorText(buf, size, g_vuza.control_error); }

// Input the client sent but nobody will read is dropped before the close, so
// that the close does not turn into a reset that could discard our last
// reply at the client. Bounded: a client still sending is not waited for.
void drain_control(int sock) {
    char sink[4096];
    for (int i = 0; i < 256; ++i) {
        ssize_t r = recv(sock, sink, sizeof sink, MSG_DONTWAIT);
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        break;
    }
}

// SIGTERM from the master asks the session to end between two commands. It
// stays blocked in every thread and is read from a signalfd by the line
// reader, so that it never interrupts a transfer.
void watch_stop_request() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    g_vuza.stop_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (g_vuza.stop_fd < 0) {
        // Without the descriptor a SIGTERM must still end the worker.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        char err[512];
        LogPrintf("%l1 VUZA: no stop watch: %s", GetErrorText(err, sizeof err, errno));
    }
}

}  // namespace

void vuza_note_socket_result(int rc) {
    g_vuza.last_sock_rc = rc;
    if (rc < 0) g_vuza.control_error = kl_sockerror_from_errno(errno, false);
}

[[noreturn]] void vuza_shutdown(ShutdownReply reply) {
    CloseWaitSignalThread();
    VUZA_THREAD_INFO* rec = g_vuza.rec;
    char text[VUZA_LINE_SIZE] = "221 Service closing control connection.\r\n";
    if (reply == ShutdownReply::SocketError ||
        (reply == ShutdownReply::Normal && g_vuza.last_sock_rc == -1 && g_vuza.control_error != 0)) {
        char err[512];
        socket_error_text(err, sizeof err);
        LogPrintf("%l0 VUZA: Socket error detected. Reason: %s", err);
        cm_strlcat(text, err, sizeof text);
    }
    if (g_vuza.client_res) {
        freeaddrinfo(g_vuza.client_res);
        g_vuza.client_res = nullptr;
        g_vuza.client_data_addr = nullptr;
    }
    if (rec) {
        int ctl = static_cast<int>(rec->control_socket);
        // No reply after a reset of the control connection, nor to a client
        // that did not take the last one (it would only block again).
        if (reply != ShutdownReply::None && g_vuza.control_error != KL_WSAECONNRESET && !g_vuza.send_failed && ctl > 0)
            vuza_send_reply(ctl, text);
        LogPrintf("%l3 VUZA:: Closing Control connection....");
        if (ctl > 0) drain_control(ctl);
        cm_CloseSocketsAndCleanup(1, ctl);
        rec->control_socket = 0;
        if (rec->data_socket != 0 && rec->data_socket != -1) {
            int data = static_cast<int>(rec->data_socket);
            timeval tv{5, 0};
            setsockopt(data, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            LogPrintf("%l3 VUZA:: Closing still opened DATA connection...");
            cm_CloseSocketsAndCleanup(1, data);
            rec->data_socket = 0;
        }
        vuza_end_kms_session(rec, KmsLogout::Session);
        rec->kms_handle = 0;
    }
    LogPrintf("VUZA Process Exiting.");
    if (g_vuza.log_open) CloseLog();
    if (rec) {
        rec->pid = 0;
        rec->client_name[0] = '\0';
        rec->user[0] = '\0';
        cm_copy_field(rec->command, "EXIT");
    }
    unmap_segments();
    std::fflush(nullptr);
    _exit(0);
}

namespace {

// Maps segment 0 and the segment of the slot, and points at the header. The
// exit status to use on failure (the reason printed), else 0.
int attach_table(int proc_num) {
    g_vuza.proc_num = proc_num;
    g_vuza.segment = proc_num / VUZA_SLOTS_PER_SEGMENT;
    g_vuza.index = proc_num % VUZA_SLOTS_PER_SEGMENT;
    if (int rc = map_segment(0)) return rc;
    if (g_vuza.segment > 0) {
        if (int rc = map_segment(g_vuza.segment)) return rc;
    }
    g_vuza.hdr = static_cast<VUZA_SHARED_HEADER*>(g_vuza.segs[0].view);
    if (proc_num >= g_vuza.hdr->slot_count) {
        print_usage();
        return 2;
    }
    return 0;
}

// The record of this connection, with the fields a new session starts from.
VUZA_THREAD_INFO* claim_record() {
    VUZA_THREAD_INFO* rec = vuza_record(g_vuza.segs[g_vuza.segment].view, g_vuza.index);
    g_vuza.rec = rec;
    rec->eom_responsible = 0;
    rec->kms_user = 0;
    // The master records the pid after starting us; write it here as well so
    // that the greeting never shows a slot that is not filled in yet.
    rec->pid = static_cast<int32_t>(getpid());
    return rec;
}

// The master may have had other descriptors open while it started us (other
// clients' sockets, its listeners, a metrics connection). Only the standard
// ones, the control socket and the mapped segments are ours.
void close_inherited(const VUZA_THREAD_INFO* rec) {
    std::vector<int> keep = {static_cast<int>(rec->control_socket)};
    for (const PlatShm& seg : g_vuza.segs)
        if (seg.fd >= 0) keep.push_back(seg.fd);
    plat_close_others(keep.data(), keep.size());
}

// Settings of this connection and the VUDA switches.
void read_settings(VUZA_THREAD_INFO* rec) {
    LogPrintf("iProcess=%d", g_vuza.index);
    ini_read_thread_values(rec);

    // Password check switched off.
    char value[512];
    cm_strlcpy(value, read_vuda("gv_vuza_auth"), sizeof value);
    if (std::strcmp(value, "NONE") == 0) {
        LogPrintf("got gv_vuza_auth='%s'", value);
        cm_copy_field(rec->vuza_user, "_TMP_");
    }

    // List-file version.
    cm_strlcpy(value, read_vuda("gv_use_lis_v2"), sizeof value);
    if (value[0] == 'y' || value[0] == 'Y' || value[0] == '1') {
        LogPrintf("got gv_use_lis_v2='%s'", value);
        g_vuza.lis_v2 = true;
    }
    LogPrintf("VUZA Process Started. Initializing...");
    LogPrintf("VUZA: Data timeout: [%d]", rec->data_timeout);
}

// The abort listener; the stop request is blocked first, so that its thread
// never takes it.
void start_listeners(VUZA_THREAD_INFO* rec) {
    watch_stop_request();
    static const int actions[] = {VUZA_ACTION_ABORT, 0};
    if (CreateWaitSignalThread(actions, rec, nullptr))
        LogPrintf("%l3 VUZA: EVENT SIGNALING established.");
    else
        LogPrintf("%l0 VUZA: Cannot establish EVENT SIGNALING.");
}

// Names and addresses of the client; a client that cannot be identified
// ends the session.
void identify_client(VUZA_THREAD_INFO* rec, int ctl) {
    int ident =
        vuza_identify_client(ctl, rec->client_name, sizeof rec->client_name, rec->client_ip, sizeof rec->client_ip);
    if (g_vuza.hdr->auth_on) {
        std::vector<std::string> names;
        vuza_build_auth_names(&names, rec->client_name, rec->client_ip, rec->auth_names, sizeof rec->auth_names);
        LogPrintf("Authorization is ON [%s]", rec->auth_names);
    }
    if (ident != 0) {
        char err[512];
        LogPrintf("%l0 VUZA: Cannot get client name or address. Reason %s", socket_error_text(err, sizeof err));
        vuza_shutdown(ShutdownReply::SocketError);
    }
    LogPrintf("main:: Client name (base): [%s] for IP [%s]", rec->client_name, rec->client_ip);
    vuza_extend_client_name(rec, g_vuza.hdr->ipv6_disabled != 0);
    LogPrintf("main:: Client all names (short, long and aliases): [%s]", rec->client_name);
    vuza_set_data_context(rec);
}

// Inactivity time-out of the control connection; replies get the same
// time-out, so that a client that stops reading cannot hold the worker and
// its slot.
void arm_control_timeouts(const VUZA_THREAD_INFO* rec, int ctl) {
    timeval tv{rec->inactive_timeout, 0};
    setsockopt(ctl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(ctl, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    LogPrintf("%l3 main:: Listen port: [%d]", g_vuza.hdr->listen_port);
}

// The refusal when logins are switched off, else the greeting.
void greet(const VUZA_THREAD_INFO* rec, int ctl) {
    if (g_vuza.hdr->login_enabled == 0) {
        const char* refuse = "421 Access is disabled, contact your backup administrator. \r\n";
        vuza_send_reply(ctl, refuse);
        LogPrintf("%l0 VUZA: %s", refuse);
        vuza_shutdown(ShutdownReply::None);
    }
    char greeting[512];
    cm_snprintf(greeting, sizeof greeting,
                "220 STP Service Ready. Version: %s. PID: %d. Type HELP for list of commands.\r\n", vuza_version(),
                rec->pid);
    if (vuza_send_reply(ctl, greeting) < 0) {
        char err[512];
        LogPrintf("%l0 VUZA: Cannot send datagram FTP_MSG_220. Reason %s", socket_error_text(err, sizeof err));
        vuza_shutdown(ShutdownReply::SocketError);
    }
}

}  // namespace

int vuza_main(int argc, char** argv) {
    g_vuza = VuzaWorker{};
    g_vuza.working_state = 0;

    int proc_num = 0;
    if (argc != 2 || !parse_proc_num(argv[1], &proc_num)) {
        print_usage();
        return 2;
    }
    if (int rc = attach_table(proc_num)) {
        unmap_segments();
        return rc;
    }
    VUZA_THREAD_INFO* rec = claim_record();
    close_inherited(rec);

    char errbuf[32767];  // room for the longest message the log layer writes
    errbuf[0] = '\0';
    if (OpenLog("vuza_ftp", false, errbuf, sizeof errbuf) != 0) {
        std::fprintf(stderr, "ERROR: Could not initialize logging: %s\n", errbuf);
        unmap_segments();
        return -1;
    }
    g_vuza.log_open = true;

    read_settings(rec);
    vuza_media_startup();
    start_listeners(rec);
    // Sockets need no start-up on this system.
    cm_copy_field(rec->command, "INIT");
    int ctl = static_cast<int>(rec->control_socket);
    LogPrintf("Control socket = %d", ctl);
    identify_client(rec, ctl);
    arm_control_timeouts(rec, ctl);
    greet(rec, ctl);
    vuza_command_loop();
}
