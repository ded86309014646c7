// Named events between processes: POSIX named semaphores.
#include <fcntl.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "platform/platform.h"

struct PlatEvent {
    sem_t* sem;
};

namespace {

// Wraps an opened semaphore. If allocation fails it closes the semaphore so it does not leak, and
// sets errno as a failed open would.
PlatEvent* wrap(sem_t* s) {
    if (s == SEM_FAILED) return nullptr;
    PlatEvent* ev = new (std::nothrow) PlatEvent{s};
    if (!ev) {
        sem_close(s);
        errno = ENOMEM;
    }
    return ev;
}

}  // namespace

PlatEvent* plat_event_create(const char* name) {
    if (!name || !*name) {
        errno = EINVAL;
        return nullptr;
    }
    // O_EXCL with an initial count of 0 gives a fresh semaphore that nobody has posted. Only one
    // retry follows, so a second creator racing in between makes this call fail.
    sem_t* s = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
    if (s == SEM_FAILED && errno == EEXIST) {
        // Replaced, never reused: neither its access rights nor a post left in
        // it may carry over.
        sem_unlink(name);
        s = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
    }
    return wrap(s);
}

PlatEvent* plat_event_open(const char* name) {
    if (!name || !*name) {
        errno = EINVAL;
        return nullptr;
    }
    // Flags of 0 open an existing semaphore only, so a missing name fails.
    return wrap(sem_open(name, 0));
}

int plat_event_post(PlatEvent* ev) {
    if (!ev) return EINVAL;
    return sem_post(ev->sem) == 0 ? 0 : errno;
}

int plat_event_wait(PlatEvent* ev, long timeout_ms) {
    if (!ev) return EINVAL;
    return plat_sem_wait(ev->sem, timeout_ms);
}

int plat_sem_wait(sem_t* sem, long timeout_ms) {
    if (!sem) return EINVAL;
    // A negative timeout waits without limit and zero tries once; both retry on a signal.
    if (timeout_ms < 0) return sem_wait(sem) == 0 ? 0 : errno;
    if (timeout_ms == 0) {
        for (;;) {
            if (sem_trywait(sem) == 0) return 0;
            if (errno != EINTR) return errno;
        }
    }
    // The deadline is absolute and computed once, so a retry after EINTR does not extend it. For
    // 1500 ms it adds 1 s and 500000000 ns, and a nanosecond sum past one second carries into
    // tv_sec. Expiry returns ETIMEDOUT.
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_clockwait(sem, CLOCK_MONOTONIC, &until) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int plat_event_close(PlatEvent* ev) {
    if (!ev) return 0;
    // The wrapper is freed even when sem_close fails. The name stays until plat_event_unlink.
    int rc = sem_close(ev->sem) == 0 ? 0 : errno;
    delete ev;
    return rc;
}

int plat_event_unlink(const char* name) {
    if (!name || !*name) return EINVAL;
    return sem_unlink(name) == 0 ? 0 : errno;
}
