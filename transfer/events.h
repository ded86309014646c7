// Abort signalling between processes: the backup server (or SITE KILL of
// another worker) stops a running worker from outside, also while its main
// thread blocks in a send, a receive or a media-server call.
//
// Each worker registers its actions as named POSIX semaphores
// "/EventObject<action>_<pid>", created owner-only (mode 0600) so that only
// the service's own account can abort a worker, and runs one wait thread on
// them. A sender posts the semaphore and then tests, without waiting,
// whether the waiter consumed the post.
//
// Results: CreateWaitSignalThread returns 1 / 0 like the common library;
// SendSignal returns one of the SendSignalResult codes. Every diagnostic
// goes through LogPrintf; nothing here throws.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/vuza_table.h"

// The one action a worker registers: abort the session.
constexpr int VUZA_ACTION_ABORT = 2;
// At most this many actions per process.
constexpr int WAIT_SIGNAL_MAX_ACTIONS = 8;
// Longest reply time-out of SendSignal, in seconds.
constexpr int SEND_SIGNAL_MAX_TIMEOUT = 3600;
// "/EventObject" + two ints + '_' + NUL fits with room to spare.
constexpr size_t EVENT_OBJECT_NAME_SIZE = 64;
// What the aborted client reads on its control connection, and the text of
// the event-log entry (information, event id 2005).
constexpr const char* VUZA_ABORT_MESSAGE = "520 Operation aborted by Redude Server.\r\n";
constexpr uint32_t VUZA_ABORT_EVENT_ID = 2005;

enum SendSignalResult {
    SEND_SIGNAL_OK = 0,             // the waiting worker consumed the signal
    SEND_SIGNAL_INVALID = 1,        // action, pid or time-out out of range; nothing was opened
    SEND_SIGNAL_CANNOT_OPEN = 2,    // no such semaphore (no worker listens for that pid) or no access
    SEND_SIGNAL_CANNOT_SIGNAL = 3,  // the semaphore could not be posted or tested
    SEND_SIGNAL_NO_REPLY = 4,       // nobody consumed the signal within the time-out
};

// Optional calls into the layer above, made on the wait thread.
struct WaitSignalHooks {
    // Called when an abort ends the process: after both connections are
    // closed, the slot is marked "EXIT" and the event-log entry is written,
    // right before the log is closed and the process exits with 0. The main
    // thread is stopped at that point and may hold locks, so the hook must
    // not wait for anything the main thread could hold; the whole ending is
    // bounded by the wait "abort_exit" (30 s), after which the process exits
    // with 0 regardless.
    void (*before_exit)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

// The semaphore name "/EventObject<action>_<pid>" into out (cut to size).
void EventObjectName(int action, int pid, char* out, size_t size);

// Starts the abort listener of this process. `actions` lists positive,
// strictly ascending action numbers (at most 8) ending with 0; `rec` is this
// worker's connection record, whose sockets and fields an abort touches and
// which must stay mapped while the listener runs; `hooks` may be null (it is
// copied). The calling thread becomes the "main thread" that an abort stops
// first; it must live as long as the listener. For each action a semaphore
// is created owner-only with value 0; one left behind by a dead process with
// the same pid is replaced. Installs a SIGUSR2 handler (used to stop the main
// thread) and starts the wait thread.
// Returns 1, or 0 with nothing left behind: empty, unordered or too long a
// list, no record, a listener already running, a semaphore or the thread
// that cannot be created. Messages at level 6.
int CreateWaitSignalThread(const int* actions, VUZA_THREAD_INFO* rec, const WaitSignalHooks* hooks);

// Stops the wait thread (waiting for an abort that is already being handled
// to finish), closes and removes the semaphores, restores the SIGUSR2
// handler and frees the listener. Does nothing when no listener runs. Called
// at the worker's normal end; never from the wait thread.
void CloseWaitSignalThread();

// The reaction to one caught action, run on the wait thread:
//   unless the record's eom_responsible is set, stop the main thread first
//   (it is parked in a signal handler for good, so the two threads never
//   work on the sockets at the same time);
//   action 2: set kms_transfer_state to 0, shut down and close the data
//   connection, send VUZA_ABORT_MESSAGE on the control connection and close
//   it, marking both 0 in the record; then
//     - not eom_responsible: remove the semaphores, mark the slot "EXIT" with
//       pid 0 and empty client_name and user, write the event-log entry, call
//       hooks.before_exit, close the log and exit the process with 0;
//     - eom_responsible: the process keeps running. The socket descriptor
//       numbers stay taken (by /dev/null) until the main thread closes them,
//       so its later calls on them fail instead of reaching a file that
//       reused the number.
// Other actions only stop the main thread. Without a running listener it
// only logs.
void PerformAction(int action);

// Signals `action` to the worker with process id `pid` and waits up to
// `timeout_seconds` (1..3600) for it to react: each attempt tests whether
// the post was consumed; when the test consumed it itself, it posts again
// and sleeps the wait "signal_reply" (1 s). Returns a SendSignalResult; on 4
// the semaphore stays posted. Messages at level 6.
int SendSignal(int action, int pid, int timeout_seconds);

// A short English meaning of a SendSignal result, for tools and logs.
const char* SendSignalResultText(int result);

// Removes the semaphore of `action` for a process that ended without doing
// so itself (killed or crashed); for the master when it reaps such a worker.
// 1 removed, 0 not there or not removable (errno kept).
int RemoveEventObject(int action, int pid);
