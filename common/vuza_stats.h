// What the service keeps in the unused bytes 2084..3643 of the service block,
// beside the fixed fields of vuza_table.h:
//  - the configuration file of the service that owns the table, so that a
//    second service refused on the same shared-memory name learns whose it is;
//  - service-wide transfer counters, bumped by the workers with atomic adds
//    (no lock, no worker waits) and read by the metrics endpoint.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/vuza_table.h"

constexpr size_t VUZA_OWNER_CONFIG_OFFSET = 2084;
constexpr size_t VUZA_OWNER_CONFIG_SIZE = 260;
constexpr size_t VUZA_STATS_OFFSET = 2344;

// The commands that move a saveset, in the order of the counter arrays.
enum class VuzaStatCommand : int { Stor = 0, Retr = 1 };
constexpr int VUZA_STAT_COMMANDS = 2;
constexpr const char* VUZA_STAT_COMMAND_NAMES[VUZA_STAT_COMMANDS] = {"STOR", "RETR"};

struct VUZA_STATS {
    uint64_t started[VUZA_STAT_COMMANDS];
    uint64_t succeeded[VUZA_STAT_COMMANDS];
    uint64_t failed[VUZA_STAT_COMMANDS];
    uint64_t bytes[VUZA_STAT_COMMANDS];  // bytes moved by the succeeded transfers
};

static_assert(offsetof(VUZA_SHARED_HEADER, reserved1) == VUZA_OWNER_CONFIG_OFFSET);
static_assert(VUZA_OWNER_CONFIG_OFFSET + VUZA_OWNER_CONFIG_SIZE == VUZA_STATS_OFFSET);
static_assert(VUZA_STATS_OFFSET % alignof(uint64_t) == 0);
static_assert(VUZA_STATS_OFFSET + sizeof(VUZA_STATS) <= offsetof(VUZA_SHARED_HEADER, slot_count));

// The owner's configuration file field (260 bytes, terminated by its writer).
inline char* vuza_owner_config(VUZA_SHARED_HEADER* hdr) {
    return reinterpret_cast<char*>(hdr) + VUZA_OWNER_CONFIG_OFFSET;
}

inline VUZA_STATS* vuza_stats(VUZA_SHARED_HEADER* hdr) {
    return reinterpret_cast<VUZA_STATS*>(reinterpret_cast<char*>(hdr) + VUZA_STATS_OFFSET);
}

// The counter index of a command name ("STOR", "RETR"), -1 for others.
inline int vuza_stat_index(const char* command) {
    for (int i = 0; i < VUZA_STAT_COMMANDS; ++i)
        if (command && std::strcmp(command, VUZA_STAT_COMMAND_NAMES[i]) == 0) return i;
    return -1;
}

// A transfer of `command` begins. Safe from any process that maps the table.
inline void vuza_stats_started(VUZA_SHARED_HEADER* hdr, const char* command) {
    int i = vuza_stat_index(command);
    if (hdr && i >= 0) __atomic_fetch_add(&vuza_stats(hdr)->started[i], 1, __ATOMIC_RELAXED);
}

// A transfer of `command` ended with `result` (0 = success) after `bytes`.
inline void vuza_stats_ended(VUZA_SHARED_HEADER* hdr, const char* command, int result, int64_t bytes) {
    int i = vuza_stat_index(command);
    if (!hdr || i < 0) return;
    VUZA_STATS* s = vuza_stats(hdr);
    if (result == 0) {
        __atomic_fetch_add(&s->succeeded[i], 1, __ATOMIC_RELAXED);
        if (bytes > 0) __atomic_fetch_add(&s->bytes[i], static_cast<uint64_t>(bytes), __ATOMIC_RELAXED);
    } else {
        __atomic_fetch_add(&s->failed[i], 1, __ATOMIC_RELAXED);
    }
}

// Reads one counter as the workers write it.
inline uint64_t vuza_stats_load(const uint64_t* counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

// "state directory DIR, port N, pid P" of the service that owns the table:
// DIR is the directory of its configuration file (where kl_setup puts it).
// The field may be changing or unterminated; it is read within its size.
void vuza_describe_owner(VUZA_SHARED_HEADER* hdr, char* out, size_t out_size);
