// Progress figures of the transfer of one slot: when it began, where its time
// goes (waiting on the network or on storage) and recent byte counts for a
// rate. They live in the 260 unused bytes at offset 4408 of the slot's
// record, so the table's layout stays as it is and every process that maps
// the table can read them.
//
// One writer: the worker of the slot, around its receive/send and
// write/read calls. Readers (SITE PROGRESS in any worker, the metrics
// endpoint of the master) take no lock; every field is read and written with
// relaxed atomics, so a reader sees each figure whole, perhaps a moment old.
#pragma once
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "common/vuza_table.h"

constexpr size_t VUZA_PROGRESS_OFFSET = 4408;
// Samples of the byte count, one at most every VUZA_PROGRESS_SAMPLE_MS:
// 12 of them cover 6 s, more than the 5-second rate window needs.
constexpr int VUZA_PROGRESS_SAMPLES = 12;
constexpr int64_t VUZA_PROGRESS_SAMPLE_MS = 500;
constexpr int64_t VUZA_PROGRESS_RATE_WINDOW_MS = 5000;

struct VUZA_PROGRESS_SAMPLE {
    int64_t ms;  // monotonic clock
    int64_t bytes;
};

struct VUZA_PROGRESS {
    int64_t start_ms;        // monotonic ms when the transfer began; 0: no transfer yet
    int64_t end_ms;          // when it ended; 0 while it runs
    uint64_t net_wait_ns;    // time spent in receive/send on the data connection
    uint64_t store_wait_ns;  // time spent in writes/reads of the target
    uint32_t samples_taken;  // the next sample goes to samples[samples_taken % VUZA_PROGRESS_SAMPLES]
    int32_t waiting;         // a wait in progress: 0 none, 1 network, 2 storage
    int64_t wait_since_ns;   // its begin, so that a long blocked call shows while it lasts
    VUZA_PROGRESS_SAMPLE samples[VUZA_PROGRESS_SAMPLES];
};

static_assert(offsetof(VUZA_THREAD_INFO, reserved4) == VUZA_PROGRESS_OFFSET);
static_assert(sizeof(VUZA_PROGRESS) <= sizeof(VUZA_THREAD_INFO::reserved4));
static_assert(VUZA_PROGRESS_OFFSET % alignof(int64_t) == 0 && VUZA_RECORD_SIZE % alignof(int64_t) == 0 &&
              VUZA_HEADER_SIZE % alignof(int64_t) == 0);

// What a transfer is waiting on.
enum class VuzaWait { Network, Storage };

inline VUZA_PROGRESS* vuza_progress(VUZA_THREAD_INFO* rec) {
    return reinterpret_cast<VUZA_PROGRESS*>(reinterpret_cast<char*>(rec) + VUZA_PROGRESS_OFFSET);
}
inline const VUZA_PROGRESS* vuza_progress(const VUZA_THREAD_INFO* rec) {
    return reinterpret_cast<const VUZA_PROGRESS*>(reinterpret_cast<const char*>(rec) + VUZA_PROGRESS_OFFSET);
}

// The monotonic clock in nanoseconds; the same clock in every process.
inline int64_t vuza_progress_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

template <typename T>
inline void vuza_progress_store(T* field, T value) {
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
template <typename T>
inline T vuza_progress_load(const T* field) {
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}

// A transfer begins: the figures of the previous one are cleared.
inline void vuza_progress_begin(VUZA_THREAD_INFO* rec) {
    VUZA_PROGRESS* p = vuza_progress(rec);
    vuza_progress_store(&p->end_ms, int64_t{0});
    vuza_progress_store(&p->net_wait_ns, uint64_t{0});
    vuza_progress_store(&p->store_wait_ns, uint64_t{0});
    vuza_progress_store(&p->samples_taken, 0u);
    vuza_progress_store(&p->waiting, 0);
    vuza_progress_store(&p->start_ms, vuza_progress_now_ns() / 1000000);
}

// The transfer ended (whatever its result): the elapsed time stops.
inline void vuza_progress_end(VUZA_THREAD_INFO* rec) {
    VUZA_PROGRESS* p = vuza_progress(rec);
    if (vuza_progress_load(&p->start_ms) != 0) vuza_progress_store(&p->end_ms, vuza_progress_now_ns() / 1000000);
}

// A wait of `kind` begins; returns its begin for vuza_progress_waited.
inline int64_t vuza_progress_wait_begin(VUZA_THREAD_INFO* rec, VuzaWait kind) {
    VUZA_PROGRESS* p = vuza_progress(rec);
    const int64_t now = vuza_progress_now_ns();
    vuza_progress_store(&p->wait_since_ns, now);
    vuza_progress_store(&p->waiting, kind == VuzaWait::Network ? 1 : 2);
    return now;
}

// The wait begun at `since_ns` ended: its time is added to the wait of `kind`.
inline void vuza_progress_waited(VUZA_THREAD_INFO* rec, VuzaWait kind, int64_t since_ns) {
    VUZA_PROGRESS* p = vuza_progress(rec);
    vuza_progress_store(&p->waiting, 0);
    const int64_t d = vuza_progress_now_ns() - since_ns;
    if (d <= 0) return;
    __atomic_fetch_add(kind == VuzaWait::Network ? &p->net_wait_ns : &p->store_wait_ns, static_cast<uint64_t>(d),
                       __ATOMIC_RELAXED);
}

// The byte count reached `bytes`: kept as a sample when the last one is
// VUZA_PROGRESS_SAMPLE_MS old (one clock read per block, no system call).
inline void vuza_progress_moved(VUZA_THREAD_INFO* rec, int64_t bytes) {
    VUZA_PROGRESS* p = vuza_progress(rec);
    const int64_t now = vuza_progress_now_ns() / 1000000;
    const uint32_t n = vuza_progress_load(&p->samples_taken);
    if (n > 0) {
        const VUZA_PROGRESS_SAMPLE& last = p->samples[(n - 1) % VUZA_PROGRESS_SAMPLES];
        if (now - vuza_progress_load(&last.ms) < VUZA_PROGRESS_SAMPLE_MS) return;
    }
    VUZA_PROGRESS_SAMPLE& s = p->samples[n % VUZA_PROGRESS_SAMPLES];
    vuza_progress_store(&s.ms, now);
    vuza_progress_store(&s.bytes, bytes);
    __atomic_store_n(&p->samples_taken, n + 1, __ATOMIC_RELEASE);
}

// The figures a reader shows.
struct VuzaProgressFigures {
    bool active = false;     // a transfer has begun in this slot
    bool running = false;    // and has not ended
    int64_t bytes = 0;       // bytes_moved of the record
    int64_t elapsed_ms = 0;  // from begin to end, or to now
    double rate = 0;         // bytes per second over the last 5 seconds (or since the begin when younger)
    int net_pct = 0;         // share of the elapsed time waiting on the network, 0..100
    int store_pct = 0;       // share waiting on storage, 0..100
};

// Reads the figures of a record that another process may be changing; any
// value is tolerated (shares are clamped, a clock going backwards gives 0).
VuzaProgressFigures vuza_progress_read(const VUZA_THREAD_INFO* rec, int64_t now_ms);
