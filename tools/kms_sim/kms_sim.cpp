// The virtual tape library: the media-server operations over the directory
// model of kms_store.h, exported with C linkage for dlopen. Each process
// (one worker) has one session: the drive it logged in to, at most one open
// saveset and at most one directory listing. Everything shared between
// processes lives on disk.
//
// Blocks: the caller's block is stored whole; the library fills its first
// BL_OFF bytes with "KMSB", tape ID, segment and block number (u32 each,
// block numbers from 1 within a segment). There is no saveset header block:
// a skip (move_tape mode 4) moves forward from the current block by the
// byte count divided by the block size; a rewind goes to the first block of
// the current segment.
//
// Reads at the end of a segment answer by the segment's state: closed 2
// ("1044: End of data reached."), continued on a following tape 1 ("2002:
// End of media reached.", the trailer holds the next label), ended without a
// close 3.
//
// Directory entries: tape ID at FirstTape, segment at FirstSegment, the
// saveset name in SavesetName, "part=<n> blocks=<n> state=<s>" in TapeInfo,
// EntryType 0 for a saveset's first part and 1 for a continuation.
//
// Faults, counters in drive.conf that each fire once per unit: busy_login,
// busy_open ("1024: ..." replies), fail_trailer (trailer writes fail);
// in tape.conf: tapemark_at and read_error_at ("<segment>:<block>", the
// tapemark fires once per open, the read error every time), dir_filemark_after
// (entries before a filemark) and capacity (blocks; 0 is unlimited).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/bck_message.h"
#include "tools/kms_sim/kms_store.h"

using namespace kms_sim;

namespace {

// Writeback of a segment being written is started every this many bytes and
// waited for one window later, so that the close finds little left to flush
// and one saveset does not fill the page cache (as a tape drive's buffer
// would not).
constexpr uint64_t kWritebackWindow = 8 << 20;

// All per-process state of the library: the login, the one open saveset (write or read) and the
// one directory listing. Functions fill it step by step and end_open resets the open-saveset part.
struct Session {
    bool logged_in = false;
    std::string device;
    bool is_tape = true;

    // Open saveset.
    bool open = false;
    uint32_t mode = 0;
    std::string saveset;
    std::string label;  // tape the open segment is on
    uint32_t tape_id = 0;
    uint32_t segment = 0;
    uint32_t first_tape = 0, first_segment = 0, part = 0;
    uint32_t block_size = DEFAULT_BLOCK_SIZE;
    int fd = -1;
    // Byte offset of block pos in the segment's data file is pos * block_size.
    uint64_t pos = 0;        // next block to write or read (0-based in the segment)
    uint64_t synced_to = 0;  // write: writeback started up to this byte of the segment
    bool full = false;       // write: the tape is full, waiting for a resume
    // Set when the tapemark fault has fired; cleared on each open and on a segment switch, so the
    // fault fires once per open segment.
    bool tapemark_done = false;
    time_t opened_at = 0;
    // Bytes read or written since the saveset was opened; feeds the amount and throughput
    // inquiries.
    uint64_t bytes = 0;
    TapeUsage usage;      // write: the block counter of the tape written on
    ConfCache tape_conf;  // the tape's conf, looked at for every block

    // Reply of the last block write, for get_back_message.
    uint32_t last_code = 0;
    std::string last_msg;
    uint32_t last_tape = 0, last_segment = 0;

    // Directory listing.
    bool dir_open = false;
    std::vector<SegmentInfo> dir;
    size_t dir_next = 0;
    // Number of entries before the one filemark reply; -1 means none or already given.
    long long dir_filemark_after = -1;
    std::string dir_label;
};

Session g;

// Sets ReplyCode and the optional formatted ReplyMsg, cut to the field's size by vsnprintf; with
// no format the message is empty.
void reply(BCK_MESSAGE* m, uint32_t code, const char* fmt = nullptr, ...) __attribute__((format(printf, 3, 4)));
void reply(BCK_MESSAGE* m, uint32_t code, const char* fmt, ...) {
    m->ReplyCode = code;
    m->ReplyMsg[0] = '\0';
    if (!fmt) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(m->ReplyMsg, sizeof m->ReplyMsg, fmt, ap);
    va_end(ap);
}

// Text fields of the record may arrive unterminated: read at most the field.
std::string field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }

// Copies at most size-1 bytes and always terminates, so a long value is cut rather than
// overflowing the record field.
void put(char* dst, size_t size, const std::string& s) {
    size_t n = std::min(size - 1, s.size());
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// Returns true when logged in; otherwise fills the failure reply, so callers just return.
bool need_login(BCK_MESSAGE* m) {
    if (g.logged_in) return true;
    reply(m, KMS_RC_FAILURE, "1045: System error. Not logged in to the media server.");
    return false;
}

// The label loaded in the session's drive, or "" with a failure reply.
std::string loaded_label(BCK_MESSAGE* m) {
    // A missing drive.conf leaves d empty, which reads as "no tape loaded".
    Conf d;
    read_conf(drive_dir(g.device) + "/drive.conf", &d);
    std::string label = d["loaded"];
    if (label.empty() || !valid_name(label)) {
        reply(m, KMS_RC_FAILURE, "1045: System error. No tape loaded in drive %s.", g.device.c_str());
        return "";
    }
    return label;
}

bool read_tape(const std::string& label, Conf* t) { return read_conf(tape_dir(label) + "/tape.conf", t); }

// A block size is used only if above 64, at most 512 KiB and a multiple of 512; otherwise, e.g.
// 1000, the default applies.
uint32_t tape_block_size(const Conf& t) {
    long long bs = conf_num(t, "block_size", DEFAULT_BLOCK_SIZE);
    return bs > 64 && bs <= 512 * 1024 && bs % 512 == 0 ? static_cast<uint32_t>(bs) : DEFAULT_BLOCK_SIZE;
}

// The state is computed, not stored: a segment still marked writing whose pid is gone reads as
// ended, and the meta file is left unchanged.
std::string seg_state(const std::string& label, uint32_t segment) {
    Conf meta;
    read_conf(segment_base(label, segment) + ".meta", &meta);
    std::string state = meta["state"];
    // A writer that died never closed its segment.
    if (state == SEG_WRITING && !pid_alive(conf_num(meta, "pid", 0))) state = SEG_ENDED;
    return state;
}

// Segment 12 gives "seg_00012.meta"; the five digits match the 99999 limit in start_segment.
int set_seg_state(const std::string& label, uint32_t segment, const Conf& changes) {
    char name[32];
    std::snprintf(name, sizeof name, "seg_%05u.meta", segment);
    return set_keys(tape_dir(label), name, changes, nullptr);
}

// tape.conf's "used" catches up with the counter when a segment ends.
void note_used() {
    if (g.usage.ok()) set_keys(tape_dir(g.label), "tape.conf", {{"used", std::to_string(g.usage.used())}}, nullptr);
}

// A write is flushed with fdatasync before close. The segment state and its block count (pos) are
// written only for a write session and a non-null state; full is cleared so a new open starts
// writable.
void end_open(const char* state) {
    if (g.fd >= 0) {
        if (g.mode == KMS_OPEN_WRITE) fdatasync(g.fd);
        close(g.fd);
    }
    if (g.open && g.mode == KMS_OPEN_WRITE) note_used();
    if (g.open && g.mode == KMS_OPEN_WRITE && state)
        set_seg_state(g.label, g.segment, {{"state", state}, {"blocks", std::to_string(g.pos)}});
    g.fd = -1;
    g.open = false;
    g.full = false;
}

// Starts a new segment of the open write session on `label`.
int start_segment(BCK_MESSAGE* m, const std::string& label) {
    // The tape directory stays locked for the whole function, so two writers on one tape get
    // distinct segment numbers from next_segment.
    std::string dir = tape_dir(label);
    DirLock lock(dir);
    Conf t;
    if (!lock.ok() || !read_tape(label, &t)) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Tape %s is not in the library.", label.c_str());
        return -1;
    }
    TapeUsage usage;
    std::string err;
    if (usage.open(label, &err) != 0) {
        reply(m, KMS_RC_FAILURE, "1045: System error. %s", err.c_str());
        return -1;
    }
    // A capacity of 0 or less is unlimited; otherwise a tape whose used blocks reached it answers
    // with the EOM text.
    long long cap = conf_num(t, "capacity", 0);
    if (cap > 0 && usage.used() >= static_cast<uint64_t>(cap)) {
        reply(m, KMS_RC_FAILURE, "%s Tape %s is full.", KMS_MSG_EOM, label.c_str());
        return -1;
    }
    uint32_t seg = static_cast<uint32_t>(conf_num(t, "next_segment", 1));
    if (seg == 0 || seg > 99999) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Tape %s has no free segment number.", label.c_str());
        return -1;
    }
    // The number is reserved in tape.conf before the files are made; if creating them fails, that
    // number stays skipped.
    t["next_segment"] = std::to_string(seg + 1);
    t["used"] = std::to_string(usage.used());
    if (write_conf(dir + "/tape.conf", t, &err) != 0) {
        reply(m, KMS_RC_FAILURE, "1045: System error. %s", err.c_str());
        return -1;
    }
    uint32_t tape_id = static_cast<uint32_t>(conf_num(t, "tape_id", tape_id_of(label)));
    // Only part 0 sets the saveset's first tape and segment, so every continuation's meta points
    // back at where the saveset began.
    if (g.part == 0) g.first_tape = tape_id, g.first_segment = seg;
    std::string base = segment_base(label, seg);
    int fd = open((base + ".data").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Conf meta{{"saveset", g.saveset},
              {"first_tape", std::to_string(g.first_tape)},
              {"first_segment", std::to_string(g.first_segment)},
              {"part", std::to_string(g.part)},
              {"state", SEG_WRITING},
              {"pid", std::to_string(getpid())},
              {"device", g.device},
              {"blocks", "0"}};
    if (fd < 0 || write_conf(base + ".meta", meta, &err) != 0) {
        if (fd >= 0) close(fd);
        reply(m, KMS_RC_FAILURE, "1045: System error. Cannot create segment %u on tape %s.", seg, label.c_str());
        return -1;
    }
    // Session state changes only after the new segment exists; on any failure above, the session
    // still writes to its old segment.
    if (g.fd >= 0) close(g.fd);
    g.fd = fd;
    g.label = label;
    // The session takes the new tape's block counter; the previous one ends up in the local and
    // goes with it.
    g.usage.swap(usage);
    g.tape_conf = ConfCache(dir + "/tape.conf");
    g.tape_id = tape_id;
    g.segment = seg;
    g.block_size = tape_block_size(t);
    g.pos = 0;
    g.synced_to = 0;
    g.full = false;
    return 0;
}

// Parses "<segment>:<block>", e.g. "3:17" for block 17 (1-based) of segment 3; a missing key or
// another form returns false and leaves the outputs alone.
bool parse_at(const Conf& t, const char* key, uint32_t* seg, uint64_t* block) {
    auto it = t.find(key);
    unsigned s = 0;
    unsigned long long b = 0;
    if (it == t.end() || std::sscanf(it->second.c_str(), "%u:%llu", &s, &b) != 2) return false;
    *seg = s;
    *block = b;
    return true;
}

// Other live writers on the tape loaded in the session's drive.
int other_writers(const std::string& label) {
    // Counts segments stored as writing whose pid is alive and is not this process; the stored
    // state is read directly, so a dead writer is not counted.
    int n = 0;
    for (const auto& s : list_segments(label, 0)) {
        auto it = s.meta.find("state");
        long pid = static_cast<long>(conf_num(s.meta, "pid", 0));
        if (it != s.meta.end() && it->second == SEG_WRITING && pid != getpid() && pid_alive(pid)) ++n;
    }
    return n;
}

}  // namespace

// C linkage and default visibility keep the exported names unmangled and visible to dlsym. Each
// entry point returns 0 and reports through the record's reply fields.
#define KMS_EXPORT extern "C" __attribute__((visibility("default")))

KMS_EXPORT int login_to_KMS(BCK_MESSAGE* m) {
    std::string dev = field(m->DeviceName, sizeof m->DeviceName);
    Conf d;
    // The device must be a valid name with a readable drive.conf; an invalid name is shown as "?".
    if (!valid_name(dev) || !read_conf(drive_dir(dev) + "/drive.conf", &d)) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Unknown device %s.", valid_name(dev) ? dev.c_str() : "?");
        return 0;
    }
    // The busy_login counter lets a test make logins fail for a set number of tries before one
    // succeeds.
    if (take_fault(drive_dir(dev), "drive.conf", "busy_login")) {
        reply(m, KMS_RC_FAILURE, "1024: Device %s is busy.", dev.c_str());
        return 0;
    }
    // A saveset left open by an earlier login is ended as unfinished before the new device is
    // taken.
    if (g.open) end_open(SEG_ENDED);
    g.logged_in = true;
    g.device = dev;
    // Only kind "disk" counts as non-tape; a drive.conf without kind reports a tape.
    g.is_tape = d["kind"] != "disk";
    m->bIsTape = g.is_tape ? 1 : 0;
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int logout_from_KMS(BCK_MESSAGE* m) {
    if (g.open) end_open(SEG_ENDED);
    // Only the flag is cleared; a listing in g.dir stays until close_dir_in_KMS or the next
    // open_dir_in_KMS.
    g.dir_open = false;
    g.logged_in = false;
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int get_label_from_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    std::string label = loaded_label(m);
    if (label.empty()) return 0;
    Conf t;
    if (!read_tape(label, &t)) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Tape %s is not in the library.", label.c_str());
        return 0;
    }
    uint32_t bs = tape_block_size(t);
    // e.g. "kms_sim tape T1 capacity 1000 used 20"; capacity is the raw text, empty when unset.
    std::string info =
        "kms_sim tape " + label + " capacity " + t["capacity"] + " used " + std::to_string(tape_used(label, t));
    std::string date = t["created"];
    put(m->TapeLabel, sizeof m->TapeLabel, label);
    m->TapeID = static_cast<double>(conf_num(t, "tape_id", tape_id_of(label)));
    put(m->TapeInfo, sizeof m->TapeInfo, info);
    m->Kind = 0;
    m->Wait = 0;
    std::memset(m->NextTapeLabel, 0, sizeof m->NextTapeLabel);
    m->LabelBlockSize = bs;
    put(m->CreationDate, sizeof m->CreationDate, date);
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int init_tape_for_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    std::string label = loaded_label(m);
    if (label.empty()) return 0;
    uint32_t bs = m->LabelBlockSize;
    // Same limits as tape_block_size, but an out-of-range size is refused here instead of
    // replaced.
    if (bs <= 64 || bs % 512 != 0 || bs > 512 * 1024) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Invalid block size %u.", bs);
        return 0;
    }
    // A tape being written by another live process, or holding this session's own open saveset in
    // either mode, cannot be initialised.
    if (other_writers(label) > 0 || (g.open && g.label == label)) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Tape %s is in use.", label.c_str());
        return 0;
    }
    std::string dir = tape_dir(label);
    std::string err;
    {
        // Segments are removed and the usage counter zeroed under the directory lock; the
        // tape.conf update after it runs once the lock is released.
        DirLock lock(dir);
        for (const auto& s : list_segments(label, 0)) {
            std::string base = segment_base(label, s.segment);
            unlink((base + ".data").c_str());
            unlink((base + ".meta").c_str());
        }
        if (set_tape_used(label, 0, &err) != 0) {
            reply(m, KMS_RC_FAILURE, "1045: System error. %s", err.c_str());
            return 0;
        }
    }
    // Clearing next_label removes the old trailer, so read_tape_trailer_from_KMS fails until a new
    // one is written.
    if (set_keys(dir, "tape.conf",
                 {{"block_size", std::to_string(bs)},
                  {"created", now_text()},
                  {"used", "0"},
                  {"next_segment", "1"},
                  {"next_label", ""}},
                 &err) != 0) {
        reply(m, KMS_RC_FAILURE, "1045: System error. %s", err.c_str());
        return 0;
    }
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int write_tape_trailer_to_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    if (take_fault(drive_dir(g.device), "drive.conf", "fail_trailer")) {
        reply(m, KMS_RC_FAILURE, "%s Tape trailer could not be written.", KMS_MSG_SYSTEM_ERROR);
        return 0;
    }
    // Kind 1 records nothing; it only fails while another live process still writes to the loaded
    // tape.
    if (m->Kind == 1) {  // after a backup: the end of the written data
        std::string label = loaded_label(m);
        if (label.empty()) return 0;
        if (other_writers(label) > 0) {
            reply(m, KMS_RC_FAILURE, "%s", KMS_MSG_MORE_ACTIVE_SAVES);
            return 0;
        }
        reply(m, KMS_RC_OK);
        return 0;
    }
    // At end of media: the full tape names the next one.
    std::string label = field(m->TapeLabel, sizeof m->TapeLabel);
    std::string next = field(m->NextTapeLabel, sizeof m->NextTapeLabel);
    Conf t;
    if (!valid_name(label) || !read_tape(label, &t)) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Tape %s is not in the library.",
              valid_name(label) ? label.c_str() : "?");
        return 0;
    }
    if (!valid_name(next)) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Invalid next tape label.");
        return 0;
    }
    std::string err;
    if (set_keys(tape_dir(label), "tape.conf", {{"next_label", next}}, &err) != 0) {
        reply(m, KMS_RC_FAILURE, "1045: System error. %s", err.c_str());
        return 0;
    }
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int read_tape_trailer_from_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    // With a saveset open the trailer of the tape being read or written is used, else that of the
    // loaded tape; an unreadable tape.conf reads as no trailer.
    std::string label = g.open ? g.label : loaded_label(m);
    if (label.empty()) return 0;
    Conf t;
    read_tape(label, &t);
    if (t["next_label"].empty()) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Tape %s has no trailer.", label.c_str());
        return 0;
    }
    put(m->NextTapeLabel, sizeof m->NextTapeLabel, t["next_label"]);
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int resume_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    if (!g.open || g.mode != KMS_OPEN_WRITE) {
        reply(m, KMS_RC_FAILURE, "1045: System error. No backup to resume.");
        return 0;
    }
    // The label of the tape to go on with arrives in TapeInfo and must be the tape now loaded.
    std::string want = field(m->TapeInfo, sizeof m->TapeInfo);
    std::string label = loaded_label(m);
    if (label.empty()) return 0;
    if (label != want) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Tape %s is loaded, not %s.", label.c_str(),
              valid_name(want) ? want.c_str() : "?");
        return 0;
    }
    // The part on the full tape ends here; the saveset goes on in a new segment.
    set_seg_state(g.label, g.segment, {{"state", SEG_EOM}, {"blocks", std::to_string(g.pos)}, {"next", label}});
    // The old segment is flushed and its block count noted in tape.conf before start_segment
    // replaces fd and usage.
    fdatasync(g.fd);
    note_used();
    ++g.part;
    if (start_segment(m, label) != 0) {
        // On failure the part number is restored; the old segment stays marked as continued and
        // full stays set, so further writes are still refused.
        --g.part;
        return 0;
    }
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int open_saveset_in_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    std::string name = field(m->SavesetName, sizeof m->SavesetName);
    // The saveset name must be non-empty and have no newline.
    if (name.empty() || name.find('\n') != std::string::npos) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Invalid saveset name.");
        return 0;
    }
    if (m->OpenMode != KMS_OPEN_READ && m->OpenMode != KMS_OPEN_WRITE) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Invalid open mode %u.", m->OpenMode);
        return 0;
    }
    // The busy_open counter makes a set number of opens fail with a busy reply.
    if (take_fault(drive_dir(g.device), "drive.conf", "busy_open")) {
        reply(m, KMS_RC_FAILURE, "1024: Drive %s is busy.", g.device.c_str());
        return 0;
    }
    std::string label = loaded_label(m);
    if (label.empty()) return 0;
    // Any saveset still open is ended as unfinished, and the per-open counters and last reply
    // below are reset.
    if (g.open) end_open(SEG_ENDED);
    g.saveset = name;
    g.mode = m->OpenMode;
    g.tapemark_done = false;
    g.bytes = 0;
    g.opened_at = time(nullptr);
    g.last_code = 0;
    g.last_msg.clear();
    // A write always starts at part 0 on a new segment of the loaded tape; the record returns
    // where the saveset begins and the block size to use.
    if (g.mode == KMS_OPEN_WRITE) {
        g.part = 0;
        if (start_segment(m, label) != 0) return 0;
        g.open = true;
        m->FirstTape = g.tape_id;
        m->FirstSegment = g.segment;
        m->BlockSize = g.block_size;
        reply(m, KMS_RC_OK);
        return 0;
    }
    Conf t;
    read_tape(label, &t);
    uint32_t bs = tape_block_size(t);
    const SegmentInfo* found = nullptr;
    auto segs = list_segments(label, bs);
    for (const auto& s : segs) {
        Conf meta = s.meta;
        if (meta["saveset"] != name) continue;
        // With FirstTapeFlag the segment must carry the given first tape and first segment, so any
        // part of the saveset can be opened; without it only a part 0 matches.
        bool match = m->FirstTapeFlag ? conf_num(meta, "first_tape", -1) == m->FirstTape &&
                                            conf_num(meta, "first_segment", -1) == m->FirstSegment
                                      : conf_num(meta, "part", -1) == 0;
        // segs outlives the loop, so the pointer stays valid; with several matches the last one in
        // list order is opened.
        if (match) found = &s;  // the latest one wins
    }
    if (!found) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Saveset %s not found on tape %s.", name.c_str(), label.c_str());
        return 0;
    }
    // A segment whose writer is still alive cannot be read.
    if (seg_state(label, found->segment) == SEG_WRITING) {
        reply(m, KMS_RC_FAILURE, "1045: System error. Saveset %s is being written.", name.c_str());
        return 0;
    }
    int fd = open((segment_base(label, found->segment) + ".data").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reply(m, KMS_RC_FAILURE, "1016: Failed to read block from tape. Segment %u: %s", found->segment,
              std::strerror(errno));
        return 0;
    }
    g.fd = fd;
    g.open = true;
    g.label = label;
    g.tape_conf = ConfCache(tape_dir(label) + "/tape.conf");
    g.tape_id = static_cast<uint32_t>(conf_num(t, "tape_id", tape_id_of(label)));
    g.segment = found->segment;
    g.block_size = bs;
    g.pos = 0;
    m->FirstTape = g.tape_id;
    m->FirstSegment = g.segment;
    m->BlockSize = bs;
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int write_block_to_KMS(BCK_MESSAGE* m) {
    // Block writes do not fill m's reply fields; the result is kept for get_back_message, with the
    // tape and segment the block went to.
    auto answer = [](uint32_t code, const std::string& msg) {
        g.last_code = code;
        g.last_msg = msg;
        g.last_tape = g.tape_id;
        g.last_segment = g.segment;
    };
    if (!g.logged_in || !g.open || g.mode != KMS_OPEN_WRITE || !m->Buffer) {
        answer(KMS_RC_FAILURE, "1045: System error. No saveset open for write.");
        return 0;
    }
    // One stat per block: the capacity may be changed while a backup runs.
    const Conf& t = g.tape_conf.get();
    if (t.empty()) {
        answer(KMS_RC_FAILURE, "1045: System error. Tape " + g.label + " is not in the library.");
        return 0;
    }
    const long long cap = conf_num(t, "capacity", 0);
    bool now_full = false;
    // A full flag from an earlier block, or a failed take, refuses the block without writing;
    // capacity 0 is passed on as unlimited.
    if (g.full || !g.usage.take(cap > 0 ? static_cast<uint64_t>(cap) : 0, &now_full)) {
        answer(KMS_RC_FAILURE, std::string(KMS_MSG_EOM) + " Block not written.");
        return 0;
    }
    unsigned char* b = m->Buffer;
    // The caller's buffer is changed in place: e.g. tape 7, segment 3, pos 0 stores "KMSB", 7, 3,
    // 1 in its first 16 bytes, the rest up to BL_OFF zeroed.
    std::memset(b, 0, BL_OFF);
    std::memcpy(b, "KMSB", 4);
    uint32_t head[3] = {g.tape_id, g.segment, static_cast<uint32_t>(g.pos + 1)};
    std::memcpy(b + 4, head, sizeof head);
    // Blocks sit at fixed offsets: pos 2 with 65536-byte blocks is written at byte 131072.
    off_t at = static_cast<off_t>(g.pos) * g.block_size;
    if (pwrite(g.fd, b, g.block_size, at) != static_cast<ssize_t>(g.block_size)) {
        answer(KMS_RC_FAILURE, std::string(KMS_MSG_SYSTEM_ERROR) + " " + std::strerror(errno));
        return 0;
    }
    ++g.pos;
    g.bytes += g.block_size;
    const uint64_t written = g.pos * g.block_size;
    // With 1 MiB blocks: after block 8, 8 MiB are pending, so writeback of 0..8 MiB starts; after
    // block 16, that range is waited for and 8..16 MiB starts.
    if (written - g.synced_to >= kWritebackWindow) {
        const off_t from = static_cast<off_t>(g.synced_to);
        if (g.synced_to >= kWritebackWindow)
            sync_file_range(g.fd, from - static_cast<off_t>(kWritebackWindow), kWritebackWindow,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        sync_file_range(g.fd, from, static_cast<off_t>(written - g.synced_to), SYNC_FILE_RANGE_WRITE);
        g.synced_to = written;
    }
    // The block that fills the tape is written and counted, then answered with EOM; later writes
    // are refused until resume_KMS starts a new segment.
    if (now_full) {
        g.full = true;
        answer(KMS_RC_EOM, KMS_MSG_EOM);
    } else {
        answer(KMS_RC_OK, "");
    }
    return 0;
}

// Returns the reply of the last block write, with the tape and segment it was written to, in the
// record's fields.
KMS_EXPORT int get_back_message(BCK_MESSAGE* m) {
    m->ReplyCode = g.last_code;
    put(m->ReplyMsg, sizeof m->ReplyMsg, g.last_msg);
    m->TapeID = g.last_tape;
    m->Segment = g.last_segment;
    return 0;
}

KMS_EXPORT int read_block_from_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    if (!g.open || g.mode != KMS_OPEN_READ || !m->Buffer) {
        reply(m, KMS_RC_FAILURE, "1045: System error. No saveset open for read.");
        return 0;
    }
    // A nonzero Segment that differs from the current one switches to that segment of the same
    // tape, from its first block; it must have a meta file and no live writer.
    if (m->Segment != 0 && m->Segment != g.segment) {
        Conf meta;
        if (!read_conf(segment_base(g.label, m->Segment) + ".meta", &meta)) {
            reply(m, KMS_RC_FAILURE, "1016: Failed to read block from tape. No segment %u on tape %s.", m->Segment,
                  g.label.c_str());
            return 0;
        }
        if (seg_state(g.label, m->Segment) == SEG_WRITING) {
            reply(m, KMS_RC_FAILURE, "1045: System error. Segment %u is being written.", m->Segment);
            return 0;
        }
        int fd = open((segment_base(g.label, m->Segment) + ".data").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            reply(m, KMS_RC_FAILURE, "%s", KMS_MSG_READ_FAILED);
            return 0;
        }
        close(g.fd);
        g.fd = fd;
        g.segment = m->Segment;
        g.pos = 0;
        g.tapemark_done = false;
    }
    m->TapeID = g.tape_id;
    m->Segment = g.segment;
    m->DataLength = 0;
    const Conf& t = g.tape_conf.get();
    uint32_t fs = 0;
    uint64_t fb = 0;
    // pos + 1 is the 1-based number of the block about to be read; the tapemark fires once, and
    // the next read returns that block.
    if (!g.tapemark_done && parse_at(t, "tapemark_at", &fs, &fb) && fs == g.segment && fb == g.pos + 1) {
        g.tapemark_done = true;
        reply(m, KMS_RC_FAILURE, "%s", KMS_MSG_TAPEMARK);
        return 0;
    }
    // The read error does not advance pos, so every retry of that block fails again.
    if (parse_at(t, "read_error_at", &fs, &fb) && fs == g.segment && fb == g.pos + 1) {
        reply(m, KMS_RC_FAILURE, "%s", KMS_MSG_READ_FAILED);
        return 0;
    }
    ssize_t n = pread(g.fd, m->Buffer, g.block_size, static_cast<off_t>(g.pos) * g.block_size);
    if (n < 0) {
        reply(m, KMS_RC_FAILURE, "%s %s", KMS_MSG_READ_FAILED, std::strerror(errno));
        return 0;
    }
    // A short read, including 0 bytes right after the last whole block, ends the segment; e.g.
    // with 5 blocks the sixth read lands here.
    if (n < static_cast<ssize_t>(g.block_size)) {  // end of the segment
        std::string state = seg_state(g.label, g.segment);
        if (state == SEG_CLOSED)
            reply(m, KMS_RC_EOD, "%s", KMS_MSG_EOD);
        else if (state == SEG_EOM)
            reply(m, KMS_RC_EOM, "%s", KMS_MSG_EOM);
        else
            reply(m, KMS_RC_EOD2, "%s", KMS_MSG_EOD);
        return 0;
    }
    ++g.pos;
    g.bytes += g.block_size;
    // BlockNumber is the 1-based number of the block just read.
    m->BlockNumber = static_cast<uint32_t>(g.pos);
    m->DataLength = g.block_size;
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int move_tape(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    if (!g.open || g.mode != KMS_OPEN_READ) {
        reply(m, KMS_RC_FAILURE, "1045: System error. No saveset open for read.");
        return 0;
    }
    if (m->MoveMode == KMS_MOVE_REWIND) {
        g.pos = 0;
    } else if (m->MoveMode == KMS_MOVE_SKIP) {
        struct stat st {};
        fstat(g.fd, &st);
        uint64_t blocks = static_cast<uint64_t>(st.st_size) / g.block_size;
        uint64_t skip = m->ByteCount / g.block_size;
        // Skips ByteCount / block_size whole blocks, clamped to the end: 10 blocks, pos 3,
        // ByteCount 500000 with 65536-byte blocks skips 7 to pos 10; min() keeps the subtraction
        // from wrapping when pos is past the end.
        g.pos = skip > blocks - std::min(blocks, g.pos) ? blocks : g.pos + skip;
    } else {
        reply(m, KMS_RC_FAILURE, "1045: System error. Invalid move mode %u.", m->MoveMode);
        return 0;
    }
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int close_saveset_in_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    if (!g.open) {
        reply(m, KMS_RC_FAILURE, "1045: System error. No saveset open.");
        return 0;
    }
    // A saveset that hit the end of the tape without a resume is marked ended, not closed, so
    // reading it back ends with the EOD2 code rather than end of data.
    end_open(g.full ? SEG_ENDED : SEG_CLOSED);
    m->BytesWritten = 0;
    m->DedupedBytesWritten = 0;
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int no_further_tape(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    // Only a write session is ended; a read stays open.
    if (g.open && g.mode == KMS_OPEN_WRITE) end_open(SEG_ENDED);
    reply(m, KMS_RC_OK);
    return 0;
}

namespace {
// Inquiry results travel in the record's TapeID field as a double.
int inquire(BCK_MESSAGE* m, double value) {
    m->TapeID = value;
    reply(m, KMS_RC_OK);
    return 0;
}
}  // namespace

KMS_EXPORT int inquire_op_count_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    Conf d;
    read_conf(drive_dir(g.device) + "/drive.conf", &d);
    std::string label = d["loaded"];
    // Counts live writers from other processes on the loaded tape, plus one for this session's
    // open saveset in either mode.
    int n = (valid_name(label) ? other_writers(label) : 0) + (g.open ? 1 : 0);
    return inquire(m, n);
}

KMS_EXPORT int inquire_status_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    // 0 nothing open, 1 writing, 2 reading.
    return inquire(m, !g.open ? 0 : g.mode == KMS_OPEN_WRITE ? 1 : 2);
}

KMS_EXPORT int inquire_amount_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    return inquire(m, static_cast<double>(g.bytes));
}

KMS_EXPORT int inquire_throughput_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    double secs = g.open ? difftime(time(nullptr), g.opened_at) : 0;
    // MiB per second since the open; 0 when nothing is open or less than a whole second has
    // passed.
    return inquire(m, secs > 0 ? g.bytes / secs / (1024.0 * 1024.0) : 0.0);
}

KMS_EXPORT int open_dir_in_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    std::string label = loaded_label(m);
    if (label.empty()) return 0;
    Conf t;
    read_tape(label, &t);
    // The listing is a snapshot of the loaded tape at open time; segments written afterwards do
    // not appear.
    g.dir = list_segments(label, tape_block_size(t));
    g.dir_next = 0;
    g.dir_filemark_after = conf_num(t, "dir_filemark_after", -1);
    g.dir_label = label;
    g.dir_open = true;
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int read_dir_entry_from_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    if (!g.dir_open) {
        reply(m, KMS_RC_FAILURE, "1045: System error. No directory open.");
        return 0;
    }
    // The filemark comes once, before the entry with that index: with dir_filemark_after 2,
    // entries 0 and 1, then the filemark, then entry 2 onward.
    if (g.dir_filemark_after >= 0 && g.dir_next == static_cast<size_t>(g.dir_filemark_after)) {
        g.dir_filemark_after = -1;
        reply(m, KMS_RC_FILEMARK);
        return 0;
    }
    if (g.dir_next >= g.dir.size()) {
        reply(m, KMS_RC_END_OF_TAPE);
        return 0;
    }
    SegmentInfo& s = g.dir[g.dir_next++];
    // FirstTape comes from the label through tape_id_of, not from tape.conf's tape_id.
    m->FirstTape = tape_id_of(g.dir_label);
    m->FirstSegment = s.segment;
    long long part = conf_num(s.meta, "part", 0);
    // The state goes through seg_state, so a segment whose writer died shows as ended.
    std::string info = "part=" + std::to_string(part) + " blocks=" + std::to_string(s.blocks) +
                       " state=" + seg_state(g.dir_label, s.segment);
    put(m->TapeInfo, sizeof m->TapeInfo, info);
    put(m->SavesetName, sizeof m->SavesetName, s.meta["saveset"]);
    m->EntryType = part == 0 ? 0 : 1;
    reply(m, KMS_RC_OK);
    return 0;
}

KMS_EXPORT int close_dir_in_KMS(BCK_MESSAGE* m) {
    if (!need_login(m)) return 0;
    g.dir_open = false;
    g.dir.clear();
    reply(m, KMS_RC_OK);
    return 0;
}
