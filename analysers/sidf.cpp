// The SIDF analyser: index records, their names and dates, list lines.
#include "analysers/sidf.h"

#include <cstring>

#include "common/bounded.h"
#include "common/log.h"

namespace {

// Little-endian reads assembled byte by byte, so the result does not depend on host byte order or
// alignment of p.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Offsets in the record.
constexpr size_t kDirFlag = 8, kByte9 = 9, kDataSize = 10, kVarLen = 14, kDate1 = 16, kDate2 = 20, kN = 29;
// The smallest record: the name-space fields and a name terminator at 41.
constexpr size_t kMinRecord = 42;

// Appends to a bounded text; remembers the length.
struct Text {
    // out must hold at least one byte; add always keeps room for the terminator, so once the text
    // is full further characters are dropped and out stays terminated, with len the count actually
    // stored.
    char* out;
    size_t size;
    size_t len = 0;
    void add(char c) {
        if (len + 1 < size) out[len++] = c;
        out[len] = '\0';
    }
};

// The quoted name and type of a list line: the escaped `head` and `tail`
// joined, in double quotes, then the type letter.
void quote_name(char* out, size_t size, const char* head, const char* tail, char type) {
    char quoted[ANALYSER_QUOTED_MAX + 1];
    // The tail's escaped text is written where the head's ends, so both share one buffer and one
    // pair of quotes in the list line.
    size_t n = analyser_escape_name(head, std::strlen(head), quoted, sizeof quoted);
    analyser_escape_name(tail, std::strlen(tail), quoted + n, sizeof quoted - n);
    cm_snprintf(out, size, "\"%s\" %c", quoted, type);
}

}  // namespace

void sidf_format_dos_date(uint32_t v, char* out, size_t size) {
    // The year field adds 1980 and the seconds field is doubled; a zero value, which counts as no
    // date, still prints year 1980 with month and day 0.
    cm_snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(1980 + (v >> 25)),
                static_cast<int>((v >> 21) & 0xF), static_cast<int>((v >> 16) & 0x1F),
                static_cast<int>((v >> 11) & 0x1F), static_cast<int>((v >> 5) & 0x3F),
                static_cast<int>((v & 0x1F) * 2));
}

void sidf_mac_dir_name(char* name) {
    char* colon = std::strchr(name, ':');
    // A name without any ':' is left as it is.
    if (!colon) return;
    for (char* p = colon + 1; *p; ++p)
        if (*p == ':') *p = '/';
}

void sidf_dir_path(const char* name, char* out, size_t size) {
    // With size 0 nothing is written, not even a terminator.
    if (size == 0) return;
    Text t{out, size};
    out[0] = '\0';
    // Example: "/vol:dir" loses its '/', gets '/' after the colon and a trailing one, giving
    // "vol:/dir/"; a name of just "/" keeps its '/' and stays "/".
    if (name[0] == '/' && name[1]) ++name;
    bool colon_done = false;
    for (const char* p = name; *p; ++p) {
        t.add(*p);
        if (*p == ':' && !colon_done) {
            colon_done = true;
            if (p[1] != '/') t.add('/');
        }
    }
    // An empty name gives "/"; if out is already full the trailing '/' is dropped by add.
    if (t.len == 0 || out[t.len - 1] != '/') t.add('/');
}

void sidf_nsfc_path(const char* name, bool directory, char* out, size_t size) {
    if (size == 0) return;
    Text t{out, size};
    out[0] = '\0';
    // Components from the last one backwards; a '.' after '\\' is part of a name.
    size_t end = std::strlen(name);
    while (end > 0) {
        size_t start = end;
        while (start > 0 && !(name[start - 1] == '.' && (start < 2 || name[start - 2] != '\\'))) --start;
        // Empty components, from two dots in a row or a dot at either end, add nothing, so no "//"
        // appears.
        if (start < end) {
            for (size_t i = start; i < end; ++i)
                if (!(name[i] == '\\' && i + 1 < end && name[i + 1] == '.')) t.add(name[i]);
            t.add('/');
        }
        // Steps over the separating dot; when start is 0 the whole name has been used and the loop
        // ends.
        end = start > 0 ? start - 1 : 0;  // before the separating dot
    }
    // Files drop the trailing '/' left by the last component; "f.sub.vol" becomes "vol/sub/f".
    if (!directory && t.len > 0 && out[t.len - 1] == '/') out[--t.len] = '\0';
}

bool sidf_dos_date_valid(uint32_t v) {
    if (v == 0) return true;  // no date
    const uint32_t month = (v >> 21) & 0xF, day = (v >> 16) & 0x1F, hours = (v >> 11) & 0x1F, minutes = (v >> 5) & 0x3F,
                   sec2 = v & 0x1F;
    // Every year value passes; day may be up to 31 in any month; a seconds field below 30 allows
    // at most 58 seconds.
    return month >= 1 && month <= 12 && day >= 1 && hours < 24 && minutes < 60 && sec2 < 30;
}

bool sidf_name_space_known(uint32_t ns) { return ns < 0x100 || ns == SIDF_NS_MAC_2 || ns == SIDF_NS_NSFC; }

SidfStep read_in_idx_sidf(const uint8_t* p, size_t avail, SidfRecord* r, size_t* n) {
    // Each field is judged as soon as it is in hand, so that junk is told
    // from a record without waiting for bytes the junk claims to need.
    *n = SIDF_FIXED_SIZE;
    // *n is preset to 16, so a buffer too short for the fixed part reports that 16 bytes are
    // needed.
    if (avail < SIDF_FIXED_SIZE) return SidfStep::Need;
    if (p[kDirFlag] > 1) return SidfStep::Junk;
    const size_t total = SIDF_FIXED_SIZE + le16(p + kVarLen);
    // L must be at least 27: 42 bytes of fixed and name-space fields plus one name character.
    if (total < kMinRecord + 1) return SidfStep::Junk;  // a name of one character at least
    *n = kN + 1;
    if (avail < *n) return SidfStep::Need;
    if (!sidf_dos_date_valid(le32(p + kDate1)) || !sidf_dos_date_valid(le32(p + kDate2))) return SidfStep::Junk;
    const size_t nlen = p[kN];
    // Early check with m taken as 0, made before m is even available: the name would start at
    // 41+n, and that must leave room for it.
    if (41 + nlen >= total) return SidfStep::Junk;
    *n = 39 + nlen;  // through m
    if (avail < *n) return SidfStep::Need;
    if (!sidf_name_space_known(le32(p + 30 + nlen))) return SidfStep::Junk;
    // m counts 4-byte units between 41+n and the name; for n=3, m=2 the name starts at 52, so L=40
    // (total 56) leaves name bytes 52-54 and the zero at 55.
    const size_t name_at = 41 + nlen + 4 * static_cast<size_t>(p[38 + nlen]);
    // Needs at least one name character before the final zero byte.
    if (name_at + 1 >= total) return SidfStep::Junk;
    *n = total;
    if (avail < total) return SidfStep::Need;
    // The name fills the record up to its last byte, its zero byte.
    if (p[total - 1] != 0 || std::memchr(p + name_at, 0, total - 1 - name_at)) return SidfStep::Junk;
    *r = SidfRecord{};
    r->directory = p[kDirFlag] == 1;
    r->byte9 = p[kByte9];
    r->data_size = le32(p + kDataSize);
    r->var_len = le16(p + kVarLen);
    r->date1 = le32(p + kDate1);
    r->date2 = le32(p + kDate2);
    r->name_space = le32(p + 30 + nlen);
    size_t len = total - 1 - name_at;
    // Long names are cut to the buffer and still terminated.
    if (len >= sizeof r->name) len = sizeof r->name - 1;
    std::memcpy(r->name, p + name_at, len);
    r->name[len] = '\0';
    return SidfStep::Record;
}

// ---------------------------------------------------------------------------

SidfAnalyser::SidfAnalyser(AnalyserIo* io) : StreamScanner(SIDF_CARRY_SIZE) { set_io(io); }

void SidfAnalyser::reset() {
    reset_scanner();
    rec_ = SidfRecord{};
    eob_ = pending_ = false;
    files_ = dirs_ = 0;
    dir_path_[0] = '\0';
    // The offset texts read "0" until a file or directory is seen, as the summary expects.
    cm_copy_field(last_file_offset_, "0");
    cm_copy_field(last_dir_offset_, "0");
}

StreamScanner::Step SidfAnalyser::read_header(const uint8_t* p, size_t avail) {
    size_t n = 0;
    SidfStep r = read_in_idx_sidf(p, avail, &rec_, &n);
    // eob_ is true only while a record is still incomplete at the end of the data in hand.
    eob_ = r == SidfStep::Need;
    switch (r) {
        case SidfStep::Need:
            // The two texts tell whether even the 16 fixed bytes were missing or a later field
            // was.
            LogPrintf(n == SIDF_FIXED_SIZE ? "%l5 read_in_idx_sidf: return with gi_sidf_eob_flag %d"
                                           : "%l5 read_in_idx_sidf: return (2) with gi_sidf_eob_flag %d",
                      1);
            return {StepKind::Need, n};
        case SidfStep::Junk:
            // Junk advances one byte, so the next possible record start is tried at the following
            // byte.
            return {StepKind::Junk, 1};
        case SidfStep::Record:
            break;
    }
    // The header length is the full record, 16 + L, so the scanner consumes the whole record as
    // one header.
    return {StepKind::Header, n};
}

void SidfAnalyser::header_after_junk(const uint8_t* p, size_t n, uint64_t junk) {
    (void)junk;
    // The record after the junk, byte by byte (at most its first 128 bytes).
    char text[3 * 128 + 1];
    size_t used = 0;
    // Each byte takes at most three characters (" ff"), which is what the text buffer is sized
    // for.
    for (size_t i = 0; i < n && i < 128; ++i) used += cm_snprintf(text + used, sizeof text - used, " %x", p[i]);
    LogPrintf("%l0 The next header after junk is: %s", text);
}

void SidfAnalyser::header(const uint8_t* p, size_t n, const char* offset) {
    SidfRecord& r = rec_;
    LogPrintf("%l6 nameSpaceType 0x%x", r.name_space);
    const bool mac = r.name_space == SIDF_NS_MAC || r.name_space == SIDF_NS_MAC_2;
    const bool nsfc = r.name_space == SIDF_NS_NSFC;
    if (mac && r.directory) {
        // The Macintosh rewrite changes rec_.name in place, so the directory path below is built
        // from the rewritten name.
        sidf_mac_dir_name(r.name);
        LogPrintf("%l3 MAC nameSpaceType 0x%x, directory [%s]", r.name_space, r.name);
    } else if (mac) {
        LogPrintf("%l5 MAC nameSpaceType 0x%x, file [%s]", r.name_space, r.name);
    }

    AnalyserSegments segs;
    io_->segments(&segs);
    char rel[DECSTR_SIZE];
    uint32_t segment = 0;
    // rel is the record's offset within its media segment and segment its number; both go into the
    // list line and the member.
    analyser_segment_offset(segs, offset, rel, &segment);
    const bool compressed = io_->compressed();
    const bool v2 = io_->lis_v2();
    // The previous list line, left waiting in list format 1, gets this record's relative offset as
    // its second offset; in compressed mode the wait is just dropped.
    if (pending_ && !compressed) {
        char text[DECSTR_SIZE + 2];
        cm_snprintf(text, sizeof text, " %s", rel);
        analyser_lis(*io_, text);
        LogPrintf("%l5 delayed offset_2 %s", rel);
    }
    pending_ = false;
    LogPrintf("%l5 file_hdr->parent %d", static_cast<int>(r.directory));

    AnalyserMember m;  // every field is set below
    // NSFC names already carry the full path, so they are neither joined to dir_path_ nor change
    // it.
    if (nsfc) {
        LogPrintf("%l4 got nameSpaceType NSFC");
        char path[ANALYSER_NAME_MAX];
        sidf_nsfc_path(r.name, r.directory, path, sizeof path);
        if (!r.directory) LogPrintf("%l5 changed file %s", path);
        quote_name(m.name, sizeof m.name, path, "", r.directory ? 'd' : 'f');
    } else if (r.directory) {
        LogPrintf("%l5 Catched dir %s d %u %s", r.name, segment, rel);
        // A directory record replaces the current path; the file records that follow are listed
        // under it.
        sidf_dir_path(r.name, dir_path_, sizeof dir_path_);
        LogPrintf("%l5 changed dir %s", dir_path_);
        quote_name(m.name, sizeof m.name, dir_path_, "", 'd');
    } else {
        LogPrintf("%l5 Catched file %s f %u %s", r.name, segment, rel);
        quote_name(m.name, sizeof m.name, dir_path_, r.name, 'f');
    }
    // Counters and last offsets are updated for every record, NSFC records included.
    if (r.directory) {
        ++dirs_;
        cm_copy_field(last_dir_offset_, rel);
    } else {
        ++files_;
        cm_copy_field(last_file_offset_, rel);
    }
    sidf_format_dos_date(r.date1, m.time1, sizeof m.time1);
    sidf_format_dos_date(r.date2, m.time2, sizeof m.time2);
    m.segment = segment;
    cm_copy_field(m.offset, rel);
    cm_copy_field(m.stream_offset, offset);
    // In compressed mode the item goes to the member table, no list line is written and nothing
    // waits for an end offset.
    if (compressed) {
        io_->member(m);
    } else {
        char line[sizeof m.name + 2 * ANALYSER_TIME_SIZE + DECSTR_SIZE + 32];
        // The line starts with "\n" so that a delayed " offset" written later lands at the end of
        // the previous line, before this newline.
        cm_snprintf(line, sizeof line, "\n%s %s %s %u %s", m.name, m.time1, m.time2, segment, rel);
        analyser_lis(*io_, line);
        // Format 2 lists carry no end offsets.
        pending_ = !v2;
    }
    if (rewriting()) emit(p, n);
    // The data_size bytes after the record are handed to skip_data so they are not read as
    // records.
    skip_data(r.data_size);
}

void SidfAnalyser::close_output() {
    LogPrintf("%l0 sidfana_func: sidf_analyze_buffer: After Synchronization loss ...");
    LogPrintf("%l0 Returning with *pi_ff_outbytes = gi_ff_stop_ooffset = %d", static_cast<int>(out_used()));
}

int SidfAnalyser::finish(uint8_t* out, size_t* out_length, char* detail, size_t detail_size) {
    // Null data with length 0 and final set, so whatever waits in the carry buffer is analysed as
    // it stands.
    return analyze_call(nullptr, 0, out, out_length, detail, detail_size, true);
}

int SidfAnalyser::analyze(const uint8_t* data, size_t length, uint8_t* out, size_t* out_length, char* detail,
                          size_t detail_size) {
    return analyze_call(data, length, out, out_length, detail, detail_size, false);
}

int SidfAnalyser::analyze_call(const uint8_t* data, size_t length, uint8_t* out, size_t* out_length, char* detail,
                               size_t detail_size, bool final) {
    // Cleared first, so the check on detail[0] at the end can tell whether the scan already wrote
    // a detail.
    if (detail && detail_size) detail[0] = '\0';
    // Argument errors are returned before any state changes.
    if ((!data && length) || (out && !out_length)) return CPIO_ERR_ARGUMENT;
    // Capacity must reach length + SIDF_OUT_SLACK (65551); a 1000-byte block needs 66551. The
    // check is split in two so the sum cannot overflow.
    if (out && (*out_length < length || *out_length - length < SIDF_OUT_SLACK)) {
        *out_length = 0;
        return CPIO_ERR_OUTPUT;
    }
    LogPrintf("%l5 sidf_analyze_buffer: gi_internal_offset = %d, i_numbytes = %d", static_cast<int>(carried()),
              static_cast<int>(length));
    LogPrintf("%l5 sidf_analyze_buffer: i_numbytes = %d", static_cast<int>(length));
    LogPrintf("%l5 sidf_analyze_buffer: i_bytes_to_analyze = %d", static_cast<int>(carried() + length));
    // Binds the caller's buffers for this call only; the matching call below unbinds them so no
    // pointer to them outlives the call.
    begin_call(out, out ? *out_length : 0, detail, detail_size, final);
    int status = 0;
    // Null data is allowed only with length 0; an empty literal stands in so the scanner never
    // gets a null pointer.
    size_t used = process_sidf_in(data ? data : reinterpret_cast<const uint8_t*>(""), length, &status);
    LogPrintf("%l5 sidf_analyze_buffer: i_analyzed_bytes = %d", static_cast<int>(used));
    LogPrintf("%l5 sidf_analyze_buffer: gi_internal_offset = %d", static_cast<int>(carried()));
    LogPrintf("%l5 sidf_analyze_buffer: gi_internal_offset (after memcpy) = %d", static_cast<int>(carried()));
    if (out) *out_length = out_used();
    begin_call(nullptr, 0, nullptr, 0);
    // Offset overflow is reported only when the scan raised no other error.
    if (status == 0 && offset_overflow()) status = CPIO_ERR_OFFSET;
    // The generic text is written only when the scan left no detail of its own.
    if (status && detail && !detail[0]) FormatCPIOErrMsg(status, detail, detail_size);
    return status;
}

size_t SidfAnalyser::process_sidf_in(const uint8_t* buffer, size_t length, int* status) {
    return scan(buffer, length, status);
}

SidfAnalyser& sidf_analyser() {
    // Built on first use; until set_io is called its output is discarded.
    static SidfAnalyser analyser;
    return analyser;
}

int sidf_analyze_buffer(const char* data, size_t length, char* out_buffer, size_t* out_length, char* context,
                        size_t context_size) {
    // The char buffers are cast to bytes; this entry point never calls finish.
    return sidf_analyser().analyze(reinterpret_cast<const uint8_t*>(data), length,
                                   reinterpret_cast<uint8_t*>(out_buffer), out_length, context, context_size);
}
