/*
 * Turns one slot's progress block into the figures a reader shows: elapsed time, the shares of it
 * spent waiting on network and storage, and a recent byte rate. The slot's worker may write while
 * this runs, so each field is loaded once and every derived figure is bounded instead of assumed
 * to agree with the others.
 */
#include "common/vuza_progress.h"

VuzaProgressFigures vuza_progress_read(const VUZA_THREAD_INFO* rec, int64_t now_ms) {
    VuzaProgressFigures f;
    const VUZA_PROGRESS* p = vuza_progress(rec);
    const int64_t start = vuza_progress_load(&p->start_ms);
    f.bytes = vuza_progress_load(&rec->bytes_moved);
    // start_ms 0 means no transfer yet: only bytes is filled in and active stays false.
    if (start <= 0) return f;
    f.active = true;
    const int64_t end = vuza_progress_load(&p->end_ms);
    f.running = end == 0;
    const int64_t until = f.running ? now_ms : end;
    f.elapsed_ms = until > start ? until - start : 0;
    if (f.elapsed_ms > 0) {
        const double total_ns = static_cast<double>(f.elapsed_ms) * 1e6;
        double net_ns = static_cast<double>(vuza_progress_load(&p->net_wait_ns));
        double store_ns = static_cast<double>(vuza_progress_load(&p->store_wait_ns));
        // A call blocked right now counts with the time it has waited so far.
        const int32_t waiting = vuza_progress_load(&p->waiting);
        const int64_t since = vuza_progress_load(&p->wait_since_ns);
        // now_ms times 1,000,000 puts now on the nanosecond scale of wait_since_ns; a network call
        // blocked for 2 s adds 2e9 to net_ns.
        if (f.running && waiting != 0 && since > 0 && now_ms * 1000000 > since) {
            const double open_ns = static_cast<double>(now_ms * 1000000 - since);
            (waiting == 1 ? net_ns : store_ns) += open_ns;
        }
        const double net = net_ns / total_ns * 100.0;
        const double store = store_ns / total_ns * 100.0;
        // Shares round to nearest and cap at 100: 1,000 ms of network wait in 4,000 ms gives 25.
        f.net_pct = net > 100 ? 100 : static_cast<int>(net + 0.5);
        f.store_pct = store > 100 ? 100 : static_cast<int>(store + 0.5);
    }
    // Base of the rate: the newest sample at least the window old; without
    // one, the begin of the transfer with nothing moved.
    int64_t base_ms = start, base_bytes = 0;
    const uint32_t taken = __atomic_load_n(&p->samples_taken, __ATOMIC_ACQUIRE);
    const uint32_t kept = taken < VUZA_PROGRESS_SAMPLES ? taken : VUZA_PROGRESS_SAMPLES;
    for (uint32_t i = 0; i < kept; ++i) {
        // Newest first: with 15 taken, i = 0 reads samples[14 % 12], that is samples[2].
        const VUZA_PROGRESS_SAMPLE& s = p->samples[(taken - 1 - i) % VUZA_PROGRESS_SAMPLES];
        const int64_t ms = vuza_progress_load(&s.ms);
        // The base must lie at least 5,000 ms before until and not before start.
        if (ms <= until - VUZA_PROGRESS_RATE_WINDOW_MS && ms >= start) {
            base_ms = ms;
            base_bytes = vuza_progress_load(&s.bytes);
            break;
        }
    }
    // 10,000,000 bytes past a base 5,000 ms back give 2,000,000 bytes per second; a count below
    // the base's leaves rate 0.
    if (until > base_ms && f.bytes >= base_bytes)
        f.rate = static_cast<double>(f.bytes - base_bytes) * 1000.0 / static_cast<double>(until - base_ms);
    return f;
}
