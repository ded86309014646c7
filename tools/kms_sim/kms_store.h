// The on-disk model of the virtual tape library, shared by the library that
// the worker loads and by kms_simctl, with which a human or a test sets up
// drives and tapes.
//
// <root>/drives/<device>/drive.conf   kind=tape|disk, loaded=<label>, faults
// <root>/tapes/<label>/tape.conf      tape_id, block_size, capacity, created,
//                                     next_label, used, next_segment, faults
// <root>/tapes/<label>/usage          blocks used, a shared 8-byte counter
// <root>/tapes/<label>/seg_NNNNN.meta saveset, first_tape, first_segment,
//                                     part, state, pid, device
// <root>/tapes/<label>/seg_NNNNN.data the segment's blocks, block_size each
//
// Every change of a .conf or .meta file is a rewrite under the owner's lock
// (an open-file-description lock on <dir>/lock) and an atomic rename, so
// that several workers can use the library at once and a reader never sees
// half a file. The root is $KL_KMS_SIM_DIR, else /var/lib/kl-stp/kms.
// The one value that changes with every block, the blocks used on a tape,
// is a counter in a shared mapping instead (TapeUsage), so that a block
// costs no lock and no rewrite; tape.conf's "used" follows it whenever a
// segment starts or ends.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kms_sim {

using Conf = std::map<std::string, std::string>;

// Segment states: being written; closed by the writer; continued on a
// following tape after end of media; ended without a proper close
// (no further tape, logout or a writer that died).
constexpr const char* SEG_WRITING = "writing";
constexpr const char* SEG_CLOSED = "closed";
constexpr const char* SEG_EOM = "eom";
constexpr const char* SEG_ENDED = "ended";

constexpr uint32_t DEFAULT_BLOCK_SIZE = 65536;
constexpr size_t MAX_NAME = 127;

std::string root_dir();
std::string drive_dir(const std::string& device);
std::string tape_dir(const std::string& label);
std::string segment_base(const std::string& label, uint32_t segment);  // without .meta/.data

// A plain name: 1..127 printable characters, no '/', not "." or "..".
bool valid_name(const std::string& name);
// The tape ID of a label: the value of its last five characters, which must
// be digits; 0 when they are not or the label is shorter.
uint32_t tape_id_of(const std::string& label);

// key=value lines; a missing file reads as empty (returns false).
bool read_conf(const std::string& path, Conf* conf);
// Writes through a temporary name and renames it over path. 0 or -1 with
// the reason in err.
int write_conf(const std::string& path, const Conf& conf, std::string* err);
// Conf value as a number; def when missing or not a number.
long long conf_num(const Conf& conf, const char* key, long long def);

// Holds the open-file-description lock of <dir>/lock until destroyed.
class DirLock {
public:
    explicit DirLock(const std::string& dir);
    ~DirLock();
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A conf file read again only when it was replaced (every write renames a
// new file over it), so that a per-block look costs one stat.
class ConfCache {
public:
    explicit ConfCache(std::string path = "") : path_(std::move(path)) {}
    // The current contents; empty when the file is missing.
    const Conf& get();

private:
    std::string path_;
    struct Stamp {
        unsigned long long ino = 0, size = 0;
        long long mtime_ns = -1, ctime_ns = -1;
        bool operator==(const Stamp&) const = default;
    } stamp_;
    Conf conf_;
};

// The blocks used on a tape: <tape>/usage, mapped shared by every process
// that writes on the tape and changed with atomic operations, so that
// concurrent writers take blocks exactly up to the capacity.
class TapeUsage {
public:
    TapeUsage() = default;
    ~TapeUsage();
    TapeUsage(const TapeUsage&) = delete;
    TapeUsage& operator=(const TapeUsage&) = delete;

    // Maps the counter of the tape, creating it from tape.conf's "used"
    // when it does not exist yet. The caller holds the tape's DirLock.
    // 0, or -1 with the reason.
    int open(const std::string& label, std::string* err);
    bool ok() const { return p_ != nullptr; }
    uint64_t used() const;
    // Takes one block unless `capacity` (0: unlimited) is used up. True when
    // taken, with *now_full when it was the last one.
    bool take(uint64_t capacity, bool* now_full);
    void set(uint64_t value);
    void close();
    void swap(TapeUsage& other) noexcept { std::swap(p_, other.p_); }

private:
    uint64_t* p_ = nullptr;
};

// Blocks used on a tape: the counter when it exists, else tape.conf's value.
uint64_t tape_used(const std::string& label, const Conf& tape_conf);
// Sets the counter, creating it when missing. The caller holds the tape's
// DirLock. 0 or -1 with err.
int set_tape_used(const std::string& label, uint64_t used, std::string* err);

// The local time as "YYYY-MM-DD hh:mm:ss", a tape's creation date.
std::string now_text();

// Is the process alive (a writer that died leaves its segment "writing").
bool pid_alive(long pid);

struct SegmentInfo {
    uint32_t segment = 0;
    Conf meta;
    uint64_t blocks = 0;  // from the data file's size
};
// Segments of a tape in ascending order; block counts need the block size.
std::vector<SegmentInfo> list_segments(const std::string& label, uint32_t block_size);

// Decrements the counter `key` of a conf file under its directory's lock
// when it is above 0. Returns true when it was (the fault fires).
bool take_fault(const std::string& dir, const std::string& conf_name, const char* key);

// Creation helpers of kms_simctl; 0 or -1 with err.
int add_drive(const std::string& device, const std::string& kind, std::string* err);
int add_tape(const std::string& label, uint32_t block_size, uint64_t capacity, std::string* err);
// Sets (or with an empty value removes) keys of a drive or tape conf.
int set_keys(const std::string& dir, const std::string& conf_name, const Conf& changes, std::string* err);

}  // namespace kms_sim
