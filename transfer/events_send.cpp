// The sending side of the abort signalling: post a worker's semaphore and
// watch for the worker consuming it.
#include <cerrno>
#include <cstdarg>

#include "common/common.h"
#include "platform/platform.h"
#include "transfer/events.h"
#include "transfer/events_log.h"

namespace {

// The numbers a test of the event is reported with.
constexpr int kWaitObject0 = 0;      // it was still posted: this test consumed it
constexpr int kWaitAbandoned = 128;  // never happens with semaphores; reported for completeness
constexpr int kWaitTimeout = 258;    // not posted any more: the waiter consumed it
constexpr int kWaitFailed = -1;

// An opened event of another process, closed when it goes out of scope.
class OpenEvent {
public:
    explicit OpenEvent(PlatEvent* ev) : ev_(ev) {}
    ~OpenEvent() { plat_event_close(ev_); }
    OpenEvent(const OpenEvent&) = delete;
    OpenEvent& operator=(const OpenEvent&) = delete;
    PlatEvent* get() const { return ev_; }

private:
    PlatEvent* ev_;
};

int test_without_waiting(PlatEvent* ev, int* err) {
    int rc = plat_event_wait(ev, 0);
    if (rc == 0) return kWaitObject0;
    if (rc == EAGAIN) return kWaitTimeout;
    *err = rc;
    return kWaitFailed;
}

}  // namespace

void EventObjectName(int action, int pid, char* out, size_t size) {
    cm_snprintf(out, size, "/EventObject%d_%d", action, pid);
}

int SendSignal(int action, int pid, int timeout_seconds) {
    if (action < 1) {
        events_log6("SendSignal: Invalid ACTION specified.");
        return SEND_SIGNAL_INVALID;
    }
    if (pid < 1) {
        events_log6("SendSignal: Invalid PID specified.");
        return SEND_SIGNAL_INVALID;
    }
    if (timeout_seconds < 1 || timeout_seconds > SEND_SIGNAL_MAX_TIMEOUT) {
        events_log6("SendSignal: Invalid TIMEOUT specified.");
        return SEND_SIGNAL_INVALID;
    }

    char name[EVENT_OBJECT_NAME_SIZE];
    EventObjectName(action, pid, name, sizeof name);
    events_log6("SendSignal: Opening event object: [%s]", name);
    // No O_CREAT: signalling a worker that does not listen must not create
    // its semaphore.
    OpenEvent sem(plat_event_open(name));
    if (!sem.get()) {
        events_log6("SendSignal: Cannot open event object: [%s], Error code: [%d]", name, errno);
        return SEND_SIGNAL_CANNOT_OPEN;
    }

    events_log6("SendSignal: Signalling event object!");
    if (int err = plat_event_post(sem.get()); err != 0) {
        events_log6("SendSignal: Cannot signal event object. Error code: [%d]", err);
        return SEND_SIGNAL_CANNOT_SIGNAL;
    }

    for (int attempt = 1; attempt <= timeout_seconds; ++attempt) {
        events_log6("SendSignal: Check remote side for reply...");
        events_log6(
            "SendSignal: WaitForSingleObject() possible return codes: WAIT_ABANDONED = [%d], WAIT_OBJECT_0 = [%d], "
            "WAIT_TIMEOUT = [%d]",
            kWaitAbandoned, kWaitObject0, kWaitTimeout);
        int err = 0;
        int rc = test_without_waiting(sem.get(), &err);
        events_log6("SendSignal: WaitForSingleObject() return code: [%d]", rc);
        if (rc == kWaitTimeout) {
            events_log6("SendSignal: Signalling successful!");
            events_log6("SendSignal: Closing event object.");
            return SEND_SIGNAL_OK;
        }
        if (rc == kWaitFailed) {
            // Whether the worker reacted is unknown, so this is no success.
            events_log6("SendSignal: Cannot test event object. Error code: [%d]", err);
            return SEND_SIGNAL_CANNOT_SIGNAL;
        }
        events_log6(
            "SendSignal: Sleep 1 second and than check reply again... Timeout = [%d] sec. Time Left = [%d] sec.",
            timeout_seconds, timeout_seconds - attempt);
        if (int err = plat_event_post(sem.get()); err != 0) {
            events_log6("SendSignal: Cannot signal event object. Error code: [%d]", err);
            return SEND_SIGNAL_CANNOT_SIGNAL;
        }
        cm_wait("signal_reply", 1000);
    }
    events_log6("SendSignal: Remote side didn't reply after timeout of [%d] seconds.", timeout_seconds);
    return SEND_SIGNAL_NO_REPLY;
}

const char* SendSignalResultText(int result) {
    switch (result) {
        case SEND_SIGNAL_OK:
            return "signal delivered: the worker reacted";
        case SEND_SIGNAL_INVALID:
            return "invalid argument";
        case SEND_SIGNAL_CANNOT_OPEN:
            return "no worker listens for this process id";
        case SEND_SIGNAL_CANNOT_SIGNAL:
            return "the signal could not be raised";
        case SEND_SIGNAL_NO_REPLY:
            return "the worker did not react in time";
        default:
            return "unknown result";
    }
}

int RemoveEventObject(int action, int pid) {
    char name[EVENT_OBJECT_NAME_SIZE];
    EventObjectName(action, pid, name, sizeof name);
    return plat_event_unlink(name) == 0 ? 1 : 0;
}
