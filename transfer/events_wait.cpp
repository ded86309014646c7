// The waiting side of the abort signalling: the listener thread of a worker
// and its reaction to a caught action.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common/common.h"
#include "platform/platform.h"
#include "transfer/events.h"
#include "transfer/events_log.h"

// The listener of this process.
struct WAIT_SIGNAL_PARAMS {
    int32_t actions[WAIT_SIGNAL_MAX_ACTIONS] = {};
    int count = 0;
    pthread_t main_thread{};
    bool have_main = false;
    pthread_t wait_thread{};
    bool have_wait = false;
    PlatEvent* events[WAIT_SIGNAL_MAX_ACTIONS + 1] = {};  // same order as actions; null after the last
    char names[WAIT_SIGNAL_MAX_ACTIONS][EVENT_OBJECT_NAME_SIZE] = {};
    uint32_t wait_thread_id = 0;
    VUZA_THREAD_INFO* rec = nullptr;
    WaitSignalHooks hooks{};
    struct sigaction old_park {};
    bool park_installed = false;
};

namespace {

WAIT_SIGNAL_PARAMS* g_wsp = nullptr;

// Posted by the park handler once the main thread sits in it. sem_post is
// one of the few calls a signal handler may make.
sem_t g_parked;
bool g_parked_ready = false;

constexpr int kParkSignal = SIGUSR2;

// A stopped main thread may have been stopped inside LogPrintf or anything
// else that holds a lock. The socket work of an abort is therefore done
// first, with its messages kept here, and logged only afterwards. When the
// main thread runs on (immediate), they are logged at once.
class Notes {
public:
    explicit Notes(bool immediate) : immediate_(immediate) {}
    void add(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
        if (n_ == kMax) return;
        va_list ap;
        va_start(ap, fmt);
        cm_vsnprintf(lines_[n_].text, sizeof lines_[n_].text, fmt, ap);
        va_end(ap);
        lines_[n_].level = level;
        ++n_;
        if (immediate_) flush();
    }
    void flush() {
        for (int i = 0; i < n_; ++i) {
            if (lines_[i].level < 0) {
                LogPrintf("%s", lines_[i].text);
            } else {
                char fmt[] = "%l0 %s";
                fmt[2] = static_cast<char>('0' + lines_[i].level);
                LogPrintf(fmt, lines_[i].text);
            }
        }
        n_ = 0;
    }

private:
    static constexpr int kMax = 12;
    struct Line {
        int level;
        char text[256];
    };
    Line lines_[kMax];
    int n_ = 0;
    bool immediate_;
};

void park_handler(int) {
    int saved = errno;
    sem_post(&g_parked);
    errno = saved;
    // Parked for good: the process ends without this thread running again.
    for (;;) pause();
}

void exit_now(int) { _exit(0); }

// A parked main thread can hold a lock the ending needs; whatever happens,
// the aborted process is gone after `ms`.
void arm_exit_watchdog(long ms) {
    struct sigaction sa {};
    sa.sa_handler = exit_now;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    if (ms < 1) ms = 1;
    itimerval t{};
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
}

// A spent budget still takes a post that is there, and never waits for ever.
bool wait_parked(long ms) { return plat_sem_wait(&g_parked, ms < 0 ? 0 : ms) == 0; }

// Stops the main thread. Linux cannot end a single thread of a process, so
// it is parked in the handler of kParkSignal; the wait for it to get there
// is bounded by `budget_ms`.
void park_main_thread(WAIT_SIGNAL_PARAMS* p, long budget_ms, Notes* notes) {
    int err = 0;
    if (p->have_main && !pthread_equal(p->main_thread, pthread_self())) {
        err = pthread_kill(p->main_thread, kParkSignal);
        if (err == 0 && !wait_parked(budget_ms)) err = ETIMEDOUT;
    }
    p->have_main = false;
    if (err == 0)
        notes->add(-1, "PerformAction: Terminating main thread successful.");
    else
        notes->add(-1, "PerformAction: Terminating main thread error. Error code: %d", err);
}

bool socket_open(int64_t s) { return s > 0 && s <= INT_MAX; }

// Shuts a socket down in both directions and closes it; -1 when the shutdown
// failed (the socket is closed all the same). With keep_number the number
// stays taken by /dev/null, so that a main thread that goes on running can
// never reach a file that reused it: its send and recv fail (ENOTSOCK,
// without SIGPIPE) and its own close releases the number.
int shut_and_close(int fd, bool keep_number) {
    int rc = shutdown(fd, SHUT_RDWR);
    if (keep_number) {
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            int placed = dup3(null_fd, fd, O_CLOEXEC);
            close(null_fd);
            if (placed == fd) return rc;
        }
    }
    close(fd);
    return rc;
}

// Input the worker has not read makes close() send a reset, and a client
// may then drop the reply it has not read yet; read it away first.
void drain_input(int fd) {
    char buf[4096];
    for (int i = 0; i < 64; ++i)
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
}

// The whole text without blocking: a client that does not read must not
// hold up the abort.
bool send_now(int fd, const char* text) {
    size_t len = std::strlen(text);
    size_t off = 0;
    while (off < len) {
        ssize_t n = send(fd, text + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void close_connections(VUZA_THREAD_INFO* rec, bool keep_numbers, Notes* notes) {
    if (socket_open(rec->data_socket)) {
        int fd = static_cast<int>(rec->data_socket);
        notes->add(3, "PerformAction:: Closing DATA connection...");
        if (shut_and_close(fd, keep_numbers) != 0) notes->add(3, "PerformAction:: shutdown(%d, 2)", fd);
        rec->data_socket = 0;
    } else {
        notes->add(3, "PerformAction:: DATA connection already closed");
    }
    if (socket_open(rec->control_socket)) {
        int fd = static_cast<int>(rec->control_socket);
        if (send_now(fd, VUZA_ABORT_MESSAGE))
            notes->add(3, "PerformAction:: Abort message sent to control connection successfuly.");
        else
            notes->add(3, "PerformAction:: Cannnot send abort message to control connection.");
        drain_input(fd);
        if (shut_and_close(fd, keep_numbers) != 0) notes->add(3, "PerformAction:: shutdown(%d, 2)", fd);
        rec->control_socket = 0;
    } else {
        notes->add(3, "PerformAction:: CONTROL connection already closed");
    }
}

void close_events(WAIT_SIGNAL_PARAMS* p, bool log) {
    for (int i = 0; i < WAIT_SIGNAL_MAX_ACTIONS && p->events[i]; ++i) {
        int err = plat_event_close(p->events[i]);
        if (log) {
            if (err == 0)
                events_log6("CloseWaitSignalThread: Event object %d closed.", i);
            else
                events_log6("CloseWaitSignalThread: Closing event object %d error. Error code: %d", i, err);
        }
        // The names carry this process id: nobody else can ever use them.
        plat_event_unlink(p->names[i]);
        p->events[i] = nullptr;
    }
}

// Releases whatever a listener record holds.
struct DiscardParams {
    void operator()(WAIT_SIGNAL_PARAMS* p) const {
        close_events(p, false);
        if (p->park_installed) sigaction(kParkSignal, &p->old_park, nullptr);
        delete p;
    }
};
using ParamsPtr = std::unique_ptr<WAIT_SIGNAL_PARAMS, DiscardParams>;

void sleep_cancellable(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    nanosleep(&ts, nullptr);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

// Index of the next caught action. One semaphore is waited on without
// time-out; several (a POSIX wait takes only one) are polled every poll_ms.
// Only these waits can be cancelled, so CloseWaitSignalThread never stops
// the thread inside LogPrintf or an action.
int wait_for_any(WAIT_SIGNAL_PARAMS* p, int n, long poll_ms) {
    for (;;) {
        if (n == 1) {
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            int err = plat_event_wait(p->events[0], -1);
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            if (err == 0) return 0;
            if (err != EINTR) {
                events_log6("WaitSignalThreadProc: Waiting failed. Error code: %d", err);
                sleep_cancellable(poll_ms);
            }
            continue;
        }
        for (int i = 0; i < n; ++i)
            if (plat_event_wait(p->events[i], 0) == 0) return i;
        sleep_cancellable(poll_ms);
    }
}

void* WaitSignalThreadProc(void* arg) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    auto* p = static_cast<WAIT_SIGNAL_PARAMS*>(arg);
    p->wait_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    events_log6("WaitSignalThreadProc: Start. Thread established.");
    int n = 0;
    while (n < WAIT_SIGNAL_MAX_ACTIONS && p->events[n]) ++n;
    long poll_ms = cm_wait_ms("signal_poll", 100);
    if (poll_ms < 1) poll_ms = 1;
    for (;;) {
        events_log6("WaitSignalThreadProc: Number of actions possible: %d - Waiting ...", n);
        int caught = wait_for_any(p, n, poll_ms);
        // The successful wait consumed the post: the semaphore is reset.
        events_log6("WaitSignalThreadProc: Signal caught. Event object number: %d", caught);
        events_log6("WaitSignalThreadProc: Calling PerformAction([%d])!", p->actions[caught]);
        PerformAction(p->actions[caught]);
    }
    return nullptr;
}

}  // namespace

namespace {

// Number of actions in the 0-terminated list: positive and ascending, at
// most WAIT_SIGNAL_MAX_ACTIONS; 0 (logged) for a list that breaks this.
int count_actions(const int* actions) {
    if (!actions || actions[0] == 0) {
        events_log6("CreateWaitSignalThread: No actions specified.");
        return 0;
    }
    int count = 0;
    while (count < WAIT_SIGNAL_MAX_ACTIONS && actions[count] != 0) {
        if (actions[count] < 0) {
            events_log6("CreateWaitSignalThread: Invalid action specification #%d = [%d]", count, actions[count]);
            return 0;
        }
        if (count > 0 && actions[count] <= actions[count - 1]) {
            events_log6("CreateWaitSignalThread: Invalid action specification #%d = [%d] and #%d = [%d]", count - 1,
                        actions[count - 1], count, actions[count]);
            return 0;
        }
        ++count;
    }
    if (count == WAIT_SIGNAL_MAX_ACTIONS && actions[count] != 0) {
        events_log6("CreateWaitSignalThread: More than %d actions specified.", WAIT_SIGNAL_MAX_ACTIONS);
        return 0;
    }
    return count;
}

// One named event per action, "/EventObject<action>_<pid>"; false (logged)
// when one cannot be made. What was made is released with the record.
bool create_events(WAIT_SIGNAL_PARAMS* p) {
    for (int i = 0; i < p->count; ++i) {
        EventObjectName(p->actions[i], static_cast<int>(getpid()), p->names[i], sizeof p->names[i]);
        p->events[i] = plat_event_create(p->names[i]);
        if (!p->events[i]) {
            events_log6("CreateWaitSignalThread: Error while creating event object with name \"%s\". Error code: %d",
                        p->names[i], errno);
            return false;
        }
        events_log6("CreateWaitSignalThread: Event object with name \"%s\" created.", p->names[i]);
    }
    return true;
}

// The handler that parks the main thread during an abort, and the
// semaphore it reports through; false (logged) on failure.
bool prepare_park(WAIT_SIGNAL_PARAMS* p) {
    if (!g_parked_ready) {
        if (sem_init(&g_parked, 0, 0) != 0) {
            events_log6("CreateWaitSignalThread: Cannot prepare stopping the main thread. Error code: %d", errno);
            return false;
        }
        g_parked_ready = true;
    }
    while (sem_trywait(&g_parked) == 0) {
    }
    struct sigaction sa {};
    sa.sa_handler = park_handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(kParkSignal, &sa, &p->old_park) != 0) {
        events_log6("CreateWaitSignalThread: Cannot prepare stopping the main thread. Error code: %d", errno);
        return false;
    }
    p->park_installed = true;
    sigset_t park_set;
    sigemptyset(&park_set);
    sigaddset(&park_set, kParkSignal);
    pthread_sigmask(SIG_UNBLOCK, &park_set, nullptr);
    return true;
}

}  // namespace

int CreateWaitSignalThread(const int* actions, VUZA_THREAD_INFO* rec, const WaitSignalHooks* hooks) {
    events_log6("CreateWaitSignalThread: Start");
    if (g_wsp) {
        events_log6("CreateWaitSignalThread: EVENT SIGNALING is already established.");
        return 0;
    }
    const int count = count_actions(actions);
    if (count == 0) return 0;
    if (!rec) {
        events_log6("CreateWaitSignalThread: No connection record given.");
        return 0;
    }

    // Owns everything made from here on; release() below marks success.
    ParamsPtr p(new (std::nothrow) WAIT_SIGNAL_PARAMS());
    events_log6("CreateWaitSignalThread: Allocating WAIT_SIGNAL_PARAMS structure result: %p",
                static_cast<void*>(p.get()));
    if (!p) return 0;
    for (int i = 0; i < count; ++i) p->actions[i] = actions[i];
    p->count = count;
    p->rec = rec;
    if (hooks) p->hooks = *hooks;
    events_log6("CreateWaitSignalThread: Current process ID: %d", static_cast<int>(getpid()));
    p->main_thread = pthread_self();
    p->have_main = true;
    if (!create_events(p.get()) || !prepare_park(p.get())) return 0;

    events_log6("CreateWaitSignalThread: Creating signal waiting thread.");
    g_wsp = p.get();
    int rc = pthread_create(&p->wait_thread, nullptr, WaitSignalThreadProc, p.get());
    if (rc != 0) {
        g_wsp = nullptr;
        events_log6("CreateWaitSignalThread: Error while creating signal waiting thread. Error code: %d", rc);
        return 0;
    }
    p->have_wait = true;
    p.release();
    events_log6("CreateWaitSignalThread: Signal waiting thread created !");
    events_log6("CreateWaitSignalThread: End");
    return 1;
}

void CloseWaitSignalThread() {
    events_log6("CloseWaitSignalThread: Start");
    WAIT_SIGNAL_PARAMS* p = g_wsp;
    if (!p) {
        events_log6("CloseWaitSignalThread: End");
        return;
    }
    if (p->have_wait) {
        if (pthread_equal(p->wait_thread, pthread_self())) {
            events_log6("CloseWaitSignalThread: Terminating wait signal thread error. Error code: %d", EDEADLK);
            return;
        }
        // The thread accepts cancellation only while it waits, so an action
        // it is performing runs to its end first.
        int rc = pthread_cancel(p->wait_thread);
        if (rc == 0) rc = pthread_join(p->wait_thread, nullptr);
        if (rc != 0) {
            // Still running: the record must stay.
            events_log6("CloseWaitSignalThread: Terminating wait signal thread error. Error code: %d", rc);
            return;
        }
        events_log6("CloseWaitSignalThread: Terminating wait signal thread successful.");
        p->have_wait = false;
    }
    g_wsp = nullptr;
    close_events(p, true);
    DiscardParams()(p);
    events_log6("CloseWaitSignalThread: End");
}

void PerformAction(int action) {
    LogPrintf("%l3 PerformAction: Performing action [%d]", action);
    WAIT_SIGNAL_PARAMS* p = g_wsp;
    if (!p) {
        LogPrintf("%l0 PerformAction: EVENT SIGNALING is not established.");
        return;
    }
    VUZA_THREAD_INFO* rec = p->rec;
    const bool eom = rec->eom_responsible != 0;
    const bool ending = action == VUZA_ACTION_ABORT && !eom;
    // Settings are read now: once the main thread is parked, nothing that
    // might wait on a lock it holds may run before the sockets are done.
    const long park_ms = cm_wait_ms("abort_park", 1000);
    if (ending) arm_exit_watchdog(cm_wait_ms("abort_exit", 30000));

    Notes notes(eom);
    if (!eom) park_main_thread(p, park_ms, &notes);
    if (action == VUZA_ACTION_ABORT) {
        notes.add(3, "PerformAction:: Processing action (signal): [%d]", action);
        rec->kms_transfer_state = 0;
        close_connections(rec, eom, &notes);
        if (ending) {
            notes.add(3, "PerformAction:: Cleaning variables ...");
            for (int i = 0; i < p->count; ++i) plat_event_unlink(p->names[i]);
            cm_copy_field(rec->command, "EXIT");
            rec->client_name[0] = '\0';
            rec->user[0] = '\0';
            rec->pid = 0;
            // The event entry first: it needs no log lock, and the parked main
            // thread may hold that one for good.
            cm_syslog(0, 0, VUZA_ABORT_EVENT_ID, VUZA_ABORT_MESSAGE);
            notes.add(-1, "call cm_syslog [%s]", VUZA_ABORT_MESSAGE);
            if (!LogLockFree(cm_wait_ms("abort_log_lock", 1000))) {
                // Its lines are lost, but the log is still closed under its name.
                CloseLogAbandoned();
                _exit(0);
            }
            notes.flush();
            if (p->hooks.before_exit) p->hooks.before_exit(p->hooks.ctx);
            CloseLog();
            _exit(0);
        }
        notes.add(-1, "PerformAction:: EOM responcible process - do not exit till EOM finished");
    }
    notes.flush();
}
