// The MTF analyser: a resumable walk over descriptor blocks (DBLKs) and the
// data streams behind them.
//
// Positions are absolute stream offsets (uint64, exact far beyond any
// stream; they become decimal texts only in the catalogue). `pos` is the
// offset of the next byte the walk wants. A structure that must be read whole
// (a descriptor block, a stream header, a name) is read in place when the
// current piece holds it, else gathered in the carry buffer, which then holds
// the stream bytes [pos, pos + carry length). Stream data is skipped by moving
// `pos`, also beyond the data fed so far: the next pieces are then skipped up
// to it without being touched.
#include "analysers/mtf.h"

#include <iconv.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "common/bounded.h"
#include "common/decstr.h"
#include "common/log.h"

namespace {

constexpr size_t kDbHdr = 52;       // common block header
constexpr size_t kStreamHdr = 22;   // stream header
constexpr uint32_t kMinLbs = 1024;  // logical block size until a TAPE says more
// Largest read of one descriptor block: logical block size and
// offset_to_data are 16-bit fields.
constexpr size_t kCarryCap = 65536;
constexpr size_t kNameRaw = 65556;                 // name stream bytes kept
constexpr size_t kUtf8Cap = kNameRaw / 2 * 3 + 8;  // a UTF-16 unit gives at most 3 UTF-8 bytes
constexpr size_t kLineCap = 2 * kUtf8Cap + 512;    // prefix, directory, name and fields
constexpr size_t kMqciCap = 4096;                  // MQCI data kept
constexpr size_t kMqciNameMax = 128;               // SQL Server names: 128 characters

constexpr uint32_t kAttrNameInStream = 0x20000;
constexpr uint32_t kAttrCorrupt = 0x40000;

constexpr char kNoDate[] = "0.00.0000 00:00:00";

constexpr const char* kKnownIds[] = {"TAPE", "VOLB", "SSET", "SFMB", "ESET", "EOTM", "DIRB", "FILE", "IMAG", "CFIL",
                                     "ESPB", "SSES", "ESES", "EOBJ", "MSCI", "MSDA", "MSTL", "MSLS", "MQDA"};

inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t rd64(const uint8_t* p) { return rd32(p) | (static_cast<uint64_t>(rd32(p + 4)) << 32); }

inline bool id_is(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

constexpr uint32_t id_word(const char* id) {
    return static_cast<uint32_t>(static_cast<uint8_t>(id[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(id[3])) << 24;
}

// The known ids as 32-bit words, and for each first letter the ids that
// start with it: the search after a lost synchronisation asks for many
// positions, and passes over most bytes with one look.
struct KnownIds {
    static constexpr size_t kCount = sizeof kKnownIds / sizeof kKnownIds[0];
    static_assert(kCount <= 32, "one bit per id");
    uint32_t word[kCount];
    uint32_t by_first[256];  // bit i: kKnownIds[i] starts with this letter
    constexpr KnownIds() : word(), by_first() {
        for (size_t i = 0; i < kCount; ++i) {
            word[i] = id_word(kKnownIds[i]);
            by_first[static_cast<uint8_t>(kKnownIds[i][0])] |= 1u << i;
        }
    }
};
constexpr KnownIds kKnownIdWords;

bool known_id(const uint8_t* p) {
    const uint32_t v = rd32(p);
    for (uint32_t m = kKnownIdWords.by_first[p[0]]; m; m &= m - 1)
        if (v == kKnownIdWords.word[__builtin_ctz(m)]) return true;
    return false;
}

// An id that ends the stream walk: a descriptor block begins here.
bool dblk_id(const uint8_t* p) { return known_id(p) || id_is(p, "NTED"); }

uint16_t xor_words(const uint8_t* p, size_t words) {
    uint16_t x = 0;
    for (size_t i = 0; i < words; ++i) x ^= rd16(p + 2 * i);
    return x;
}

// Printable form of a 4-byte id for logs ("SPAD" for an absent one).
void id_text(const uint8_t* p, char out[5]) {
    if (!p[0] && !p[1] && !p[2] && !p[3]) {
        std::memcpy(out, "SPAD", 5);
        return;
    }
    size_t n = 0;
    for (; n < 4 && p[n]; ++n) out[n] = (p[n] >= 0x20 && p[n] < 0x7F) ? static_cast<char>(p[n]) : '?';
    out[n] = '\0';
}

void dec(char* out, uint64_t v) { cm_dec_from_u64(out, v); }

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct SystemStateType {
    const char* prefix;
    bool with_dir;
};

constexpr SystemStateType kSystemStateTypes[] = {
    {"", true},
    {"Boot_Files/", true},
    {"Protected_Files/", true},
    {"Performance_Counters/", true},
    {"COM_RegDB/", false},
    {"Active_Directories/", true},
    {"Registry/", false},
    {"SYSVOL/", true},
    {"Security_Catalogs/", true},
};

// Owner of the UTF-16 converter.
class Utf16Converter {
public:
    Utf16Converter() : cd_(iconv_open("UTF-8", "UTF-16LE")) {}
    ~Utf16Converter() {
        if (ok()) iconv_close(cd_);
    }
    Utf16Converter(const Utf16Converter&) = delete;
    Utf16Converter& operator=(const Utf16Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

enum class Phase { Dblk, StreamHdr, StreamData, Resync };
enum class Sink { Skip, Name, Mqci };
enum class PosKind { Set, Dir, File };

}  // namespace

struct MtfAnalyser::State {
    MtfIo* io = nullptr;
    MtfIo default_io;
    Utf16Converter utf16;

    // Walk.
    Phase phase = Phase::Dblk;
    uint64_t pos = 0;             // next byte wanted
    uint64_t fed = 0;             // just past the data fed so far
    const uint8_t* in = nullptr;  // current piece, covering [in_start, fed)
    uint64_t in_start = 0;
    size_t cr = 0, cw = 0;  // carry holds [pos, pos + cw - cr) at carry[cr..cw)
    uint32_t lbs = kMinLbs;
    uint64_t blocks = 0;
    int first_error = 0;

    // Current descriptor block.
    uint64_t blk = 0;
    uint8_t string_type = 0;
    bool line_for_block = false;  // the block's FILE line may take the STAN fields
    bool stan_done = false;
    bool after_spad = false;  // the last stream was padding up to the next block

    // Current stream.
    uint64_t data_left = 0;
    Sink sink = Sink::Skip;
    bool name_cut = false;
    size_t name_len = 0;
    size_t mqci_len = 0;

    // Data set.
    bool in_set = false;
    uint32_t expected_cbid = 0;
    bool system_state = false;
    // Synchronisation: bytes passed over while searching for the next
    // descriptor block, and whether the block found takes its control id
    // as the expected one (the blocks lost in between are reported already).
    uint64_t lost_bytes = 0;
    uint64_t lost_at = 0;
    bool adopt_cbid = false;
    uint8_t sw_major = 1;

    // Catalogue.
    bool offset2_pending = false;
    uint32_t files = 0, dirs = 0;
    uint64_t last_file = 0, last_dir = 0;
    bool have_file = false, have_dir = false;

    // A DIRB or FILE whose name comes in a PNAM or FNAM stream.
    struct Pending {
        bool active = false;
        bool dir = false;
        char type = 'f';
        uint64_t offset = 0;
        char d1[ANALYSER_TIME_SIZE] = "";
        char d2[ANALYSER_TIME_SIZE] = "";
        const char* prefix = "";
        bool with_dir = true;
        char stan[96] = "";
    } pend;

    uint8_t carry[kCarryCap];
    uint8_t name_raw[kNameRaw];
    uint8_t mqci[kMqciCap];
    char cur_dir[kUtf8Cap];     // directory of the files that follow
    char pend_name[kUtf8Cap];   // in-block name of a pending item, its fallback
    char name8[kUtf8Cap];       // scratch: converted name
    char name8b[kUtf8Cap];      // scratch: second converted name
    char full[kLineCap];        // full item name
    char line[kLineCap + 256];  // one list line

    void start(MtfIo* new_io);
    int analyze(const uint8_t* data, size_t length, uint64_t position);

    // Input.
    size_t carry_len() const { return cw - cr; }
    const uint8_t* gather(size_t need);
    void consume(uint64_t k);
    void note_status(int st, const char* id);

    // Steps.
    bool step_dblk();
    bool step_stream_hdr();
    bool step_stream_data();
    bool step_resync();
    void lose_sync(const char* what);
    void end_block_walk();
    void skip_to_next_block_after(uint64_t at);

    // Blocks.
    int read_dblk(const uint8_t* p, size_t n, uint64_t* next, Phase* next_phase);
    int check_blockheader(const uint8_t* p, const char* id);
    void check_msg(bool known, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void print_tape(const uint8_t* p, size_t n);
    void print_sset(const uint8_t* p, size_t n);
    void print_volb(const uint8_t* p, size_t n);
    void print_eset(const uint8_t* p, size_t n);
    int print_dirb(const uint8_t* p, size_t n);
    int print_file(const uint8_t* p, size_t n);
    void print_msql(const char* what);
    void complete_pending();
    int complete_pnam();
    int complete_fnam();
    void emit_mqci();
    void stan_fields(uint64_t rel, uint64_t length);

    // Names.
    bool block_string(const uint8_t* p, size_t n, size_t field, const uint8_t** s, size_t* len);
    size_t convert(const uint8_t* s, size_t len, bool unicode, bool dir_style, char* out, size_t cap);
    void dir_name(const uint8_t* s, size_t len, bool unicode, char* out, size_t cap);
    SystemStateType file_type(const uint8_t* p, uint32_t attribs);

    // Catalogue.
    void emit(const char* name, char type, const char* d1, const char* d2, uint64_t offset, PosKind kind);

    // Dump without a list file.
    void dumpf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void dump_header(const uint8_t* p, bool to_log);
    void dump_block_fields(const uint8_t* p, size_t n);
    void dump_stream(const uint8_t* p);
};

// ---------------------------------------------------------------------------
// Input

void MtfAnalyser::State::start(MtfIo* new_io) {
    io = new_io ? new_io : &default_io;
    phase = Phase::Dblk;
    pos = fed = in_start = 0;
    in = nullptr;
    cr = cw = 0;
    lbs = kMinLbs;
    blocks = 0;
    first_error = 0;
    blk = 0;
    string_type = 0;
    line_for_block = stan_done = after_spad = false;
    data_left = 0;
    sink = Sink::Skip;
    name_cut = false;
    name_len = mqci_len = 0;
    in_set = false;
    expected_cbid = 0;
    lost_bytes = lost_at = 0;
    adopt_cbid = false;
    system_state = false;
    sw_major = 1;
    offset2_pending = false;
    files = dirs = 0;
    last_file = last_dir = 0;
    have_file = have_dir = false;
    pend = Pending{};
    cur_dir[0] = pend_name[0] = '\0';
}

// Makes `need` bytes from pos readable at one pointer, from the piece in
// place or assembled in the carry. Null when the data fed so far ends first;
// what there was is then kept in the carry.
const uint8_t* MtfAnalyser::State::gather(size_t need) {
    size_t have = carry_len();
    if (have == 0) {
        if (pos >= fed) return nullptr;
        if (pos >= in_start && fed - pos >= need) return in + (pos - in_start);
        cr = 0;
        cw = static_cast<size_t>(fed - pos);  // < need <= kCarryCap
        std::memcpy(carry, in + (pos - in_start), cw);
        return nullptr;
    }
    if (have >= need) return carry + cr;
    uint64_t cursor = pos + have;  // next input byte, never before in_start
    if (cr + need > kCarryCap) {
        std::memmove(carry, carry + cr, have);
        cr = 0;
        cw = have;
    }
    size_t take = need - have;
    if (fed - cursor < take) take = static_cast<size_t>(fed - cursor);
    std::memcpy(carry + cw, in + (cursor - in_start), take);
    cw += take;
    return carry_len() >= need ? carry + cr : nullptr;
}

// Moves pos on by k bytes, through the carry first.
void MtfAnalyser::State::consume(uint64_t k) {
    size_t have = carry_len();
    if (k < have) {
        cr += static_cast<size_t>(k);
    } else {
        cr = cw = 0;
    }
    pos = sat_add(pos, k);
}

void MtfAnalyser::State::note_status(int st, const char* id) {
    if (st == 0) return;
    char text[MTF_ERRMSG_SIZE];
    FormatMTFErrMsg(st, text, sizeof text);
    if (st >= MTF_ERROR) {
        if (first_error == 0) {
            first_error = st;
            LogPrintf("%l0 mtf_analyze_buffer: Block ID [%s] MTF Status [%s]. Break loop.", id, text);
        } else {
            // Later errors of the same piece: reported in the log, the first
            // one is what the caller gets.
            LogPrintf("%l0 mtf_analyze_buffer: Block ID [%s] MTF Status [%s]", id, text);
        }
    } else {
        LogPrintf("%l6 mtf_analyze_buffer: Block ID [%s] MTF Status [%s]", id, text);
    }
}

int MtfAnalyser::State::analyze(const uint8_t* data, size_t length, uint64_t position) {
    LogPrintf("%l6 mtf_analyze_buffer: Begin with gi_analyze_offset %d, ullPosition %llu",
              static_cast<int>(carry_len()), static_cast<unsigned long long>(position));
    if (length == 0) return 0;
    if (!data) {
        LogPrintf("%l0 mtf_analyze_buffer: no data for %llu bytes", static_cast<unsigned long long>(length));
        return MTF_ERROR;
    }
    if (fed > UINT64_MAX - length) {
        // Beyond 16 EiB: nothing sensible is left to analyse.
        fed = UINT64_MAX;
        return 0;
    }
    in = data;
    in_start = fed;
    fed += length;
    first_error = 0;
    LogPrintf("%l6 mtf_analyze_buffer: (1) memcpy gi_internal_offset = %d, i_numbytes = %d",
              static_cast<int>(carry_len()), static_cast<int>(length));
    if (phase == Phase::StreamData && pos > in_start)
        LogPrintf("%l5 The state is skipping stream cont *pOffset = %llu, stream_id = %lu",
                  static_cast<unsigned long long>(pos - in_start), static_cast<unsigned long>(sink));

    for (;;) {
        bool progressed = false;
        switch (phase) {
            case Phase::Dblk:
                progressed = step_dblk();
                break;
            case Phase::StreamHdr:
                progressed = step_stream_hdr();
                break;
            case Phase::StreamData:
                progressed = step_stream_data();
                break;
            case Phase::Resync:
                progressed = step_resync();
                break;
        }
        if (!progressed) break;
    }
    LogPrintf("%l5 mtf_analyze_buffer: (2) memcpy gi_internal_offset = %d, gi_analyze_offset = %d",
              static_cast<int>(carry_len()), static_cast<int>(pos > fed ? 0 : fed - pos));
    in = nullptr;
    return first_error;
}

// ---------------------------------------------------------------------------
// Walk steps. Each returns false when it needs more data.

bool MtfAnalyser::State::step_dblk() {
    const uint8_t* p = gather(lbs);
    if (!p) return false;
    // Inside a data set blocks follow one another without gaps: a block that
    // is no descriptor block (or one whose header checksum is wrong) means
    // the stream lost its step, and stepping on by whole blocks would lose
    // everything after it. NTED is taken by its id alone.
    if (in_set && !id_is(p, "NTED") && !(known_id(p) && xor_words(p, 25) == rd16(p + 50))) {
        char id[5];
        id_text(p, id);
        const bool known = known_id(p);
        blk = pos;
        check_blockheader(p, id);  // its messages; the status is that of the loss
        LogPrintf("%l0 mtfana: block [%s] at %llu %s", id, static_cast<unsigned long long>(pos),
                  known ? "has a wrong header checksum" : "is no descriptor block");
        end_block_walk();
        lose_sync(id);
        note_status(static_cast<int>(known ? MtfStatus::BlockChecksum : MtfStatus::UnknownBlockId), id);
        return true;
    }
    size_t n = lbs;
    // A valid header may ask for more: its strings reach up to
    // offset_to_data, and a TAPE's logical block may be larger.
    if (xor_words(p, 25) == rd16(p + 50) && p[0]) {
        size_t want = rd16(p + 8);
        if (id_is(p, "TAPE") && rd16(p + 84) > want) want = rd16(p + 84);
        if (want > n) {
            p = gather(want);
            if (!p) return false;
            n = want;
        }
    }
    blk = pos;
    uint64_t next = blk + lbs;
    Phase next_phase = Phase::Dblk;
    char id[5];
    id_text(p, id);
    int st = read_dblk(p, n, &next, &next_phase);
    note_status(st, id);
    phase = next_phase;
    consume(next - pos);
    return true;
}

bool MtfAnalyser::State::step_stream_hdr() {
    const uint8_t* p = gather(kStreamHdr);
    if (!p) return false;
    bool split = pos < in_start && pos + kStreamHdr > in_start;
    if (split)
        LogPrintf("%l3 Not whole stream header is in this block. The begining was in previous block (bytes = %llu)",
                  static_cast<unsigned long long>(in_start - pos));
    if (dblk_id(p)) {
        char id[5];
        id_text(p, id);
        if (split) LogPrintf("%l3 SRS: ASH: Assembling stream header ended by detecting DBLK '%s'", id);
        end_block_walk();
        phase = Phase::Dblk;
        return true;
    }
    char id[5];
    id_text(p, id);
    bool valid = p[0] && xor_words(p, 10) == rd16(p + 20);
    if (after_spad && !valid) {
        // SPAD pads up to the next block: what follows it and is no stream
        // is read as a block (a zero block, junk), not as a broken stream.
        end_block_walk();
        phase = Phase::Dblk;
        return true;
    }
    int st = 0;
    if (!p[0]) {
        st = static_cast<int>(MtfStatus::EmptyStreamId);
        LogPrintf("%l0 mtfana: Stream header has empty ID field");
    } else if (xor_words(p, 10) != rd16(p + 20)) {
        st = static_cast<int>(MtfStatus::StreamChecksum);
        LogPrintf("%l0 mtfana: Stream header checksum error: %x %x", static_cast<unsigned>(xor_words(p, 10)),
                  static_cast<unsigned>(rd16(p + 20)));
    }
    if (st) {
        note_status(st, id);
        end_block_walk();
        if (in_set)
            lose_sync(id);
        else
            skip_to_next_block_after(pos);
        return true;
    }
    if (!io->lis_open()) dump_stream(p);

    uint64_t length = rd64(p + 8);
    sink = Sink::Skip;
    after_spad = id_is(p, "SPAD");
    if (id_is(p, "STAN")) {
        LogPrintf("%l4 print_STAN: STAN Stream found");
        stan_fields(pos - blk, length);
    } else if (id_is(p, "PNAM") || id_is(p, "FNAM")) {
        bool dir = id_is(p, "PNAM");
        if (pend.active && pend.dir == dir) {
            sink = Sink::Name;
            name_len = 0;
            name_cut = false;
        }
    } else if (id_is(p, "MQCI")) {
        print_msql("MQCI");
        sink = Sink::Mqci;
        mqci_len = 0;
    }
    data_left = length;
    consume(kStreamHdr);
    phase = Phase::StreamData;
    return true;
}

bool MtfAnalyser::State::step_stream_data() {
    while (data_left > 0) {
        size_t room = 0;
        uint8_t* dst = nullptr;
        if (sink == Sink::Name) {
            room = kNameRaw - name_len;
            dst = name_raw + name_len;
        } else if (sink == Sink::Mqci) {
            room = kMqciCap - mqci_len;
            dst = mqci + mqci_len;
        }
        if (room == 0) {
            if (sink == Sink::Name && !name_cut) {
                name_cut = true;
                LogPrintf("%l0 mtfana: name stream length > max. %d >> truncate name", static_cast<int>(kNameRaw));
            }
            // Nothing more to keep: skip the rest, however far it reaches.
            consume(data_left);
            data_left = 0;
            break;
        }
        const uint8_t* src;
        uint64_t avail;
        if (carry_len() > 0) {
            src = carry + cr;
            avail = carry_len();
        } else if (pos < fed) {
            src = in + (pos - in_start);
            avail = fed - pos;
        } else {
            return false;  // wait for the next piece
        }
        uint64_t take = data_left < avail ? data_left : avail;
        if (take > room) take = room;
        std::memcpy(dst, src, static_cast<size_t>(take));
        if (sink == Sink::Name)
            name_len += static_cast<size_t>(take);
        else
            mqci_len += static_cast<size_t>(take);
        consume(take);
        data_left -= take;
    }
    // Streams start on 4-byte boundaries of the block.
    uint64_t rel = pos - blk;
    if (rel & 0x03) {
        uint64_t pad = 4 - (rel & 0x03);
        LogPrintf("%l6 SRS: if(*pOffset & 0x03): *pOffset (+)= %llu", static_cast<unsigned long long>(pad));
        consume(pad);
    }
    Sink done = sink;
    sink = Sink::Skip;
    phase = Phase::StreamHdr;
    if (done == Sink::Name) {
        int st = pend.dir ? complete_pnam() : complete_fnam();
        if (st >= MTF_ERROR) {
            char text[MTF_ERRMSG_SIZE];
            FormatMTFErrMsg(st, text, sizeof text);
            LogPrintf(pend.dir ? "%l0 mtf_analyze_buffer: print_PNAM error MTF Status [%s]. Exit."
                               : "%l0 mtf_analyze_buffer: print_FNAM error MTF Status [%s]. Exit.",
                      text);
        }
        pend.active = false;
        note_status(st, pend.dir ? "PNAM" : "FNAM");
    } else if (done == Sink::Mqci) {
        emit_mqci();
    }
    return true;
}

// Synchronisation is lost at pos (already reported with its status): the
// search for the next descriptor block starts with the byte after it.
void MtfAnalyser::State::lose_sync(const char* what) {
    LogPrintf("%l0 mtfana: synchronisation lost at %llu [%s], searching for the next descriptor block",
              static_cast<unsigned long long>(pos), what);
    lost_at = pos;
    lost_bytes = 1;
    consume(1);
    phase = Phase::Resync;
}

// Byte by byte up to a descriptor block with a known id and a right header
// checksum; the walk goes on from there.
bool MtfAnalyser::State::step_resync() {
    auto found = [](const uint8_t* p) { return known_id(p) && xor_words(p, 25) == rd16(p + 50); };
    for (;;) {
        // Bytes of the current piece need no carry: the search goes on in
        // place once it has passed the bytes carried from the last piece.
        if (carry_len() > 0 && pos >= in_start) cr = cw = 0;
        if (carry_len() == 0 && pos >= in_start && pos < fed && fed - pos >= kDbHdr) {
            // In place while whole headers fit in the piece.
            const uint8_t* base = in + (pos - in_start);
            const size_t n = static_cast<size_t>(fed - pos) - (kDbHdr - 1);
            size_t i = 0;
            while (i < n && !found(base + i)) ++i;
            consume(i);
            lost_bytes += i;
            if (i < n) break;
        }
        const uint8_t* p = gather(kDbHdr);
        if (!p) return false;
        if (found(p)) break;
        consume(1);
        ++lost_bytes;
    }
    LogPrintf("%l0 mtfana: synchronisation found again at %llu after %llu bytes lost from %llu",
              static_cast<unsigned long long>(pos), static_cast<unsigned long long>(lost_bytes),
              static_cast<unsigned long long>(lost_at));
    adopt_cbid = true;
    phase = Phase::Dblk;
    return true;
}

// The streams of the current block are over: a name that never came in its
// stream is listed with what the block itself held.
void MtfAnalyser::State::end_block_walk() {
    if (pend.active) {
        LogPrintf("%l1 mtfana: name stream of the %s at %llu missing, listed with the block's name",
                  pend.dir ? "DIRB" : "FILE", static_cast<unsigned long long>(pend.offset));
        complete_pending();
    }
    line_for_block = false;
    stan_done = false;
    after_spad = false;
}

// After a broken stream header: go on with the next logical block boundary of
// the current block beyond `at`.
void MtfAnalyser::State::skip_to_next_block_after(uint64_t at) {
    uint64_t rel = at - blk;
    uint64_t next = blk + (rel / lbs + 1) * lbs;
    phase = Phase::Dblk;
    consume(next - pos);
}

// ---------------------------------------------------------------------------
// Descriptor blocks

void MtfAnalyser::State::check_msg(bool known, const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    cm_vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (io->lis_open()) {
        LogPrintf(known ? "%l0 mtfana: check_blockheader: %s" : "%l6 mtfana: check_blockheader: %s", msg);
    } else {
        dumpf("%s\n", msg);
    }
}

int MtfAnalyser::State::check_blockheader(const uint8_t* p, const char* id) {
    size_t idlen = strnlen(reinterpret_cast<const char*>(p), 4);
    if (idlen == 0) {
        check_msg(false, "Block header ID field is empty");
        return static_cast<int>(MtfStatus::WarnEmptyBlockId);
    }
    if (idlen < 4) {
        check_msg(false, "Block header ID field length %d < 4 - [%s]", static_cast<int>(idlen), id);
        return static_cast<int>(MtfStatus::WarnBlockIdLength);
    }
    if (id_is(p, "NTED")) return 0;
    bool known = known_id(p);
    // Every block of a data set takes the next control id, also one that
    // fails the checks below: a single damaged block must not make all
    // blocks after it look out of order.
    bool counted = in_set && !id_is(p, "SSET") && !id_is(p, "SFMB");
    if (counted) ++expected_cbid;
    uint16_t sum = xor_words(p, 25);
    if (sum != rd16(p + 50)) {
        check_msg(known, "Block header [%s] Header Checksum error: %x %x", id, static_cast<unsigned>(sum),
                  static_cast<unsigned>(rd16(p + 50)));
        return static_cast<int>(known ? MtfStatus::BlockChecksum : MtfStatus::WarnBlockChecksum);
    }
    if (p[48] >= 3) {
        check_msg(known, "Block header [%s] String Type [%d] error", id, p[48]);
        return static_cast<int>(known ? MtfStatus::BlockType : MtfStatus::WarnBlockType);
    }
    uint32_t cbid = rd32(p + 36);
    if (id_is(p, "SSET")) {
        if (cbid != 0) {
            check_msg(true, "Block header [%s] Control Block ID [%u] error", id, cbid);
            return static_cast<int>(MtfStatus::ControlId);
        }
    } else if (counted && cbid > expected_cbid && adopt_cbid) {
        // Blocks lost with the synchronisation, reported then.
        expected_cbid = cbid;
    } else if (counted && cbid > expected_cbid) {
        check_msg(known, "Block header [%s] Control Block ID [%u : %u] error", id, cbid, expected_cbid);
        // Blocks were lost: report the gap once and count on from here.
        expected_cbid = cbid;
        return static_cast<int>(known ? MtfStatus::ControlId : MtfStatus::WarnControlId);
    }
    adopt_cbid = false;
    LogPrintf("%l6 mtfana: check_blockheader: Block header is OK - about to return TRUE");
    return 0;
}

// Reads the descriptor block at blk (n bytes readable). Sets where the walk
// goes on: the streams from offset_to_data for a valid block, the next
// logical block for one that failed its checks.
int MtfAnalyser::State::read_dblk(const uint8_t* p, size_t n, uint64_t* next, Phase* next_phase) {
    char id[5];
    id_text(p, id);
    uint32_t block_lbs = lbs;
    ++blocks;
    char count[DECSTR_SIZE];
    dec(count, blocks);
    io->dump_block(p, block_lbs);
    LogPrintf("%l6 Checking block %s %s", id, count);

    *next = blk + block_lbs;
    *next_phase = Phase::Dblk;
    int st = check_blockheader(p, id);
    if (st != 0) {
        char text[MTF_ERRMSG_SIZE];
        FormatMTFErrMsg(st, text, sizeof text);
        if (st >= MTF_ERROR)
            LogPrintf("%l0 read_DBLK: check_blockheader: error [%s]", text);
        else
            LogPrintf("%l6 read_DBLK: check_blockheader: warning [%s]", text);
        return st;
    }
    LogPrintf("%l5 Catched block %s %s", id, count);
    LogPrintf("%l6 Block contents %.256s", reinterpret_cast<const char*>(p));
    if (!io->lis_open()) dump_block_fields(p, n);

    string_type = p[48];
    line_for_block = stan_done = after_spad = false;
    uint16_t offset_to_data = rd16(p + 8);
    // The streams follow offset_to_data; a block without a usable one has
    // none, and the next block follows one logical block on.
    bool walk = offset_to_data >= kDbHdr;

    if (id_is(p, "TAPE")) {
        print_tape(p, n);
        // The header file keeps the whole TAPE logical block, in its own size.
        io->write(AnalyserFile::Hdr, p, lbs > n ? n : lbs);
    } else if (id_is(p, "SSET")) {
        in_set = true;
        expected_cbid = 0;
        io->write(AnalyserFile::Hdr, p, block_lbs);
        print_sset(p, n);
    } else if (id_is(p, "VOLB")) {
        print_volb(p, n);
    } else if (id_is(p, "ESET")) {
        in_set = false;
        io->write(AnalyserFile::Trl, p, block_lbs);
        print_eset(p, n);
        LogPrintf("%l6 mtf_analyze_buffer: Got ESET, Go on: In the while loop gi_analyze_offset = %d",
                  static_cast<int>(block_lbs));
    } else if (id_is(p, "SFMB")) {
        LogPrintf("%l3 read_DBLK: SFMB block offset %d", static_cast<int>(offset_to_data));
        if (offset_to_data != 0) {
            char before[DECSTR_SIZE], after[DECSTR_SIZE];
            dec(before, blk + block_lbs);
            dec(after, blk + offset_to_data);
            LogPrintf("%l5 read_DBLK: SFMB: global offset before %s", before);
            LogPrintf("%l4 read_DBLK: SFMB: global offset %s", after);
            *next = blk + offset_to_data;
        }
        return 0;  // a soft filemark has no streams
    } else if (id_is(p, "ESPB")) {
        LogPrintf("%l4 read_DBLK: ESPB block offset %d", static_cast<int>(offset_to_data));
    } else if (id_is(p, "MSCI")) {
        print_msql("MSCI");
    } else if (id_is(p, "MQDA")) {
        print_msql("MQDA");
    } else if (id_is(p, "DIRB")) {
        st = print_dirb(p, n);
        if (st != 0) {
            char text[MTF_ERRMSG_SIZE];
            FormatMTFErrMsg(st, text, sizeof text);
            LogPrintf("%l6 read_DBLK: print_DIRB: error [%s]", text);
        }
    } else if (id_is(p, "FILE")) {
        st = print_file(p, n);
        if (st != 0) {
            char text[MTF_ERRMSG_SIZE];
            FormatMTFErrMsg(st, text, sizeof text);
            LogPrintf("%l6 read_DBLK: print_FILE: error [%s]", text);
        }
    } else if (id_is(p, "MSDA") || id_is(p, "MSLS") || id_is(p, "MSTL") || id_is(p, "NTED")) {
        LogPrintf("%l6 read_DBLK: Padding block %s", id);
    } else if (id_is(p, "STAN") || id_is(p, "SPAD")) {
        // A stream header where a block was expected: nothing of it is trusted.
        LogPrintf("%l6 read_DBLK: Padding block %s", id);
        return 0;
    } else {
        LogPrintf("%l0 read_DBLK: Found unknown block!");
        for (size_t row = 0; row < 64; row += 16) {
            char hex[16 * 3 + 1];
            size_t h = 0;
            for (size_t i = 0; i < 16; ++i) h += cm_snprintf(hex + h, sizeof hex - h, " %02x", p[row + i]);
            LogPrintf("%l0 read_DBLK: %04x:%s", static_cast<unsigned>(row), hex);
        }
        dump_header(p, true);
        st = static_cast<int>(MtfStatus::UnknownBlockId);
    }
    if (walk) {
        *next = blk + offset_to_data;
        *next_phase = Phase::StreamHdr;
    } else {
        LogPrintf("%l1 read_DBLK: block %s has offset_to_data %d, no streams read", id,
                  static_cast<int>(offset_to_data));
        end_block_walk();
        // A TAPE that changed the logical block size is one block of the new size.
        *next = blk + lbs;
    }
    return st;
}

// A string of the block: a 16-bit size and a 16-bit offset from the block
// start at `field`. False when it lies outside the bytes read.
bool MtfAnalyser::State::block_string(const uint8_t* p, size_t n, size_t field, const uint8_t** s, size_t* len) {
    size_t size = rd16(p + field);
    size_t off = rd16(p + field + 2);
    *s = p;
    *len = 0;
    if (size == 0) return true;
    if (off + size > n) return false;
    *s = p + off;
    *len = size;
    return true;
}

// Converts a name of the stream (UTF-16LE, or single-byte text when not
// unicode) to UTF-8 into out. dir_style turns the NUL separators of a path
// into '/'; otherwise the name ends at the first NUL. Control characters
// stay; the list line escapes them. Returns the length.
size_t MtfAnalyser::State::convert(const uint8_t* s, size_t len, bool unicode, bool dir_style, char* out, size_t cap) {
    size_t o = 0;
    bool cut = false;
    if (!unicode) {
        o = len < cap - 1 ? len : cap - 1;
        cut = o < len;
        std::memcpy(out, s, o);
    } else if (utf16.ok()) {
        iconv(utf16.get(), nullptr, nullptr, nullptr, nullptr);
        char* ip = const_cast<char*>(reinterpret_cast<const char*>(s));
        size_t il = len & ~static_cast<size_t>(1);
        char* op = out;
        size_t ol = cap - 1;
        bool reported = false;
        while (il > 0) {
            if (iconv(utf16.get(), &ip, &il, &op, &ol) != static_cast<size_t>(-1)) break;
            if (errno == E2BIG) {
                cut = true;
                break;
            }
            if (!reported) {
                reported = true;
                LogPrintf("%l1 UnicodePath2String: %s", errno == EILSEQ
                                                            ? "invalid UTF-16 sequence, replaced by '?'"
                                                            : "incomplete UTF-16 sequence, replaced by '?'");
            }
            if (ol == 0) {
                cut = true;
                break;
            }
            *op++ = '?';
            --ol;
            ip += 2;
            il -= 2;
        }
        o = static_cast<size_t>(op - out);
    } else {
        // Without a converter: ASCII survives, the rest becomes '?'.
        for (size_t i = 0; i + 1 < len && o < cap - 1; i += 2) {
            uint16_t u = rd16(s + i);
            out[o++] = u < 0x80 ? static_cast<char>(u) : '?';
        }
    }
    if (cut) LogPrintf("%l1 mtfana: name of %d bytes cut to %d", static_cast<int>(len), static_cast<int>(o));
    size_t w = 0;
    for (size_t i = 0; i < o; ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == 0) {
            if (!dir_style) break;
            out[w++] = '/';
        } else {
            out[w++] = static_cast<char>(c);  // escaped where a list line is written
        }
    }
    out[w] = '\0';
    return w;
}

// A directory path: components joined by '/', ending in '/'; the root
// (an empty path) is "./".
void MtfAnalyser::State::dir_name(const uint8_t* s, size_t len, bool unicode, char* out, size_t cap) {
    size_t w = convert(s, len, unicode, true, out, cap - 1);
    if (w == 0 || (w == 1 && out[0] == '/')) {
        cm_strlcpy(out, "./", cap);
        return;
    }
    if (out[w - 1] != '/') {
        out[w++] = '/';
        out[w] = '\0';
    }
}

SystemStateType MtfAnalyser::State::file_type(const uint8_t* p, uint32_t attribs) {
    if (!system_state) return SystemStateType{"", true};
    int type = sw_major == 0 ? p[55] : static_cast<int>(attribs & 0x0F);
    if (type >= 0 && type < static_cast<int>(sizeof kSystemStateTypes / sizeof kSystemStateTypes[0])) {
        LogPrintf("%l5 MTFSystemStateName: Known file type = %d", type);
        LogPrintf("%l5 MTFSystemStateName: [%s]", kSystemStateTypes[type].prefix);
        return kSystemStateTypes[type];
    }
    LogPrintf("%l4 MTFSystemStateName: Unknown file type = %d", type);
    LogPrintf("%l5 MTFSystemStateName: [%s]", "");
    return SystemStateType{"", true};
}

void MtfAnalyser::State::print_tape(const uint8_t* p, size_t n) {
    (void)n;
    uint16_t size = rd16(p + 84);
    if (size > lbs) {
        LogPrintf("%l4 mtfana: print_TAPE: Use logical block size %d", static_cast<int>(size));
        lbs = size;
    }
    emit("TAPE", 't', kNoDate, kNoDate, blk, PosKind::Set);
}

void MtfAnalyser::State::print_sset(const uint8_t* p, size_t n) {
    const uint8_t* s;
    size_t len;
    name8[0] = '\0';
    if (block_string(p, n, 64, &s, &len))
        convert(s, len, string_type == 2, false, name8, sizeof name8);
    else
        LogPrintf("%l1 mtfana: print_SSET: data set name outside the block");
    system_state = std::strstr(name8, "SYSTEM_STATE") != nullptr;
    if (system_state) LogPrintf("%l3 This is a 'system_state' saveset");
    sw_major = p[93];
    bool metadata = std::strstr(name8, "VSS_METADATA_Archive") != nullptr && rd32(p + 52) == 1;
    emit(metadata ? "SSET metadata" : "SSET", 's', kNoDate, kNoDate, blk, PosKind::Set);
}

void MtfAnalyser::State::print_volb(const uint8_t* p, size_t n) {
    static const size_t kFields[] = {56, 60, 64};
    char* parts[3] = {name8, name8b, pend_name};
    // pend_name is free here: a pending name never outlives its own block.
    for (int i = 0; i < 3; ++i) {
        const uint8_t* s;
        size_t len;
        parts[i][0] = '\0';
        if (block_string(p, n, kFields[i], &s, &len)) convert(s, len, string_type == 2, false, parts[i], kUtf8Cap / 3);
    }
    cm_snprintf(full, sizeof full, "Device=%s,Volume=%s,Machine=%s", parts[0], parts[1], parts[2]);
    pend_name[0] = '\0';
    emit(full, 'v', kNoDate, kNoDate, blk, PosKind::Set);
}

void MtfAnalyser::State::print_eset(const uint8_t* p, size_t n) {
    (void)n;
    emit(rd32(p + 52) == 1 ? "ESET metadata" : "ESET", 'e', kNoDate, kNoDate, blk, PosKind::Set);
}

int MtfAnalyser::State::print_dirb(const uint8_t* p, size_t n) {
    uint32_t attribs = rd32(p + 52);
    SystemStateType t = file_type(p, attribs);
    char upper = (attribs & kAttrCorrupt) ? 'D' : 'd';
    const uint8_t* s;
    size_t len;
    bool name_ok = block_string(p, n, 80, &s, &len);
    if (attribs & kAttrNameInStream) {
        LogPrintf("ATTENTION: directory name is stored in PNAM stream");
        pend = Pending{};
        pend.active = true;
        pend.dir = true;
        pend.type = upper;
        pend.offset = blk;
        pend.prefix = t.prefix;
        mtf_format_date(p + 61, pend.d1, sizeof pend.d1);
        mtf_format_date(p + 56, pend.d2, sizeof pend.d2);
        if (name_ok && len > 0)
            dir_name(s, len, string_type == 2, pend_name, sizeof pend_name);
        else
            cm_strlcpy(pend_name, "./", sizeof pend_name);
        return 0;
    }
    if (!name_ok) {
        LogPrintf("%l1 mtfana: print_DIRB: directory name outside the block");
        cur_dir[0] = '\0';
        return static_cast<int>(MtfStatus::Warning);
    }
    dir_name(s, len, string_type == 2, cur_dir, sizeof cur_dir);
    char d1[ANALYSER_TIME_SIZE], d2[ANALYSER_TIME_SIZE];
    mtf_format_date(p + 61, d1, sizeof d1);
    mtf_format_date(p + 56, d2, sizeof d2);
    cm_snprintf(full, sizeof full, "%s%s", t.prefix, cur_dir);
    emit(full, upper, d1, d2, blk, PosKind::Dir);
    return 0;
}

int MtfAnalyser::State::print_file(const uint8_t* p, size_t n) {
    uint32_t attribs = rd32(p + 52);
    SystemStateType t = file_type(p, attribs);
    char upper = (attribs & kAttrCorrupt) ? 'F' : 'f';
    const uint8_t* s;
    size_t len;
    bool name_ok = block_string(p, n, 84, &s, &len);
    if (attribs & kAttrNameInStream) {
        LogPrintf("ATTENTION: file name is stored in FNAM stream");
        pend = Pending{};
        pend.active = true;
        pend.dir = false;
        pend.type = upper;
        pend.offset = blk;
        pend.prefix = t.prefix;
        pend.with_dir = t.with_dir;
        mtf_format_date(p + 61, pend.d1, sizeof pend.d1);
        mtf_format_date(p + 56, pend.d2, sizeof pend.d2);
        pend_name[0] = '\0';
        if (name_ok && len > 0) convert(s, len, string_type == 2, false, pend_name, sizeof pend_name);
        line_for_block = true;
        return 0;
    }
    if (!name_ok || len == 0 || string_type == 0 ||
        convert(s, len, string_type == 2, false, name8, sizeof name8) == 0) {
        LogPrintf("%l0 mtfana: print_FILE: invalid file name (size %d)", static_cast<int>(rd16(p + 84)));
        return static_cast<int>(MtfStatus::FileName);
    }
    char d1[ANALYSER_TIME_SIZE], d2[ANALYSER_TIME_SIZE];
    mtf_format_date(p + 61, d1, sizeof d1);
    mtf_format_date(p + 56, d2, sizeof d2);
    cm_snprintf(full, sizeof full, "%s%s%s", t.prefix, t.with_dir ? cur_dir : "", name8);
    emit(full, upper, d1, d2, blk, PosKind::File);
    line_for_block = true;
    return 0;
}

void MtfAnalyser::State::print_msql(const char* what) {
    LogPrintf("mtfana: print_MSQL: MQDA, MSCI Block or MQCI Stream found");
    if (std::strcmp(what, "MSCI") == 0)
        LogPrintf("%l5 mtfana: print_MSQL: MSCI Block found");
    else if (std::strcmp(what, "MQDA") == 0)
        LogPrintf("%l5 mtfana: print_MSQL: MQDA Block found");
}

// Lists a pending item with the name its block held.
void MtfAnalyser::State::complete_pending() {
    if (pend.dir) {
        cm_strlcpy(cur_dir, pend_name, sizeof cur_dir);
        cm_snprintf(full, sizeof full, "%s%s", pend.prefix, cur_dir);
        emit(full, pend.type, pend.d1, pend.d2, pend.offset, PosKind::Dir);
    } else {
        cm_snprintf(full, sizeof full, "%s%s%s", pend.prefix, pend.with_dir ? cur_dir : "", pend_name);
        emit(full, pend.type, pend.d1, pend.d2, pend.offset, PosKind::File);
    }
    pend.active = false;
}

int MtfAnalyser::State::complete_pnam() {
    bool unicode = string_type != 1;
    dir_name(name_raw, name_len, unicode, cur_dir, sizeof cur_dir);
    char off[DECSTR_SIZE];
    dec(off, pend.offset);
    AnalyserSegments seg;
    io->segments(&seg);
    char rel[DECSTR_SIZE];
    uint32_t segno = 0;
    analyser_segment_offset(seg, off, rel, &segno);
    LogPrintf("%l3 Catched directory (PNAM) (strlen %ld) %s %u %s %s", static_cast<long>(std::strlen(cur_dir)), cur_dir,
              segno, off, pend.d2);
    cm_snprintf(full, sizeof full, "%s%s", pend.prefix, cur_dir);
    emit(full, pend.type, pend.d1, pend.d2, pend.offset, PosKind::Dir);
    pend.active = false;
    return 0;
}

int MtfAnalyser::State::complete_fnam() {
    bool unicode = string_type != 1;
    if (convert(name_raw, name_len, unicode, false, name8, sizeof name8) == 0) {
        LogPrintf("%l0 mtfana: print_FNAM: empty file name in FNAM stream");
        pend.active = false;
        line_for_block = false;
        return static_cast<int>(MtfStatus::FileName);
    }
    char off[DECSTR_SIZE];
    dec(off, pend.offset);
    AnalyserSegments seg;
    io->segments(&seg);
    char rel[DECSTR_SIZE];
    uint32_t segno = 0;
    analyser_segment_offset(seg, off, rel, &segno);
    LogPrintf("%l3 Catched file (FNAM) %s %s %u %s %s", pend.with_dir ? cur_dir : "", name8, segno, off, pend.d2);
    cm_snprintf(full, sizeof full, "%s%s%s", pend.prefix, pend.with_dir ? cur_dir : "", name8);
    emit(full, pend.type, pend.d1, pend.d2, pend.offset, PosKind::File);
    pend.active = false;
    return 0;
}

// MQCI data: the instance name length and the database name length (16-bit
// units, 16 bits each), then both names in UTF-16.
void MtfAnalyser::State::emit_mqci() {
    if (mqci_len < 4) {
        LogPrintf("%l1 mtfana: print_MSQL: MQCI stream of %d bytes has no names", static_cast<int>(mqci_len));
        return;
    }
    size_t il = rd16(mqci);
    size_t dl = rd16(mqci + 2);
    size_t db_start = 4 + 2 * il;
    size_t iuse = il, duse = dl;
    if (iuse > kMqciNameMax) {
        LogPrintf("%l0 mtfana: print_MSQL: Instance name length %d > max. %d >> truncate Instance name",
                  static_cast<int>(il), static_cast<int>(kMqciNameMax));
        iuse = kMqciNameMax;
    }
    if (duse > kMqciNameMax) {
        LogPrintf("%l0 mtfana: print_MSQL: DB name length %d > max. %d >> truncate DB name", static_cast<int>(dl),
                  static_cast<int>(kMqciNameMax));
        duse = kMqciNameMax;
    }
    // Names reaching past the data are cut to what there is.
    size_t iavail = (mqci_len - 4) / 2;
    if (iuse > iavail) iuse = iavail;
    size_t davail = db_start < mqci_len ? (mqci_len - db_start) / 2 : 0;
    if (duse > davail) duse = davail;
    convert(mqci + 4, 2 * iuse, true, false, name8, sizeof name8);
    // A database name length beyond the data leaves db_start outside the buffer.
    convert(db_start < mqci_len ? mqci + db_start : mqci, 2 * duse, true, false, name8b, sizeof name8b);
    char off[DECSTR_SIZE];
    dec(off, blk);
    AnalyserSegments seg;
    io->segments(&seg);
    char rel[DECSTR_SIZE];
    uint32_t segno = 0;
    analyser_segment_offset(seg, off, rel, &segno);
    LogPrintf("%l3 Catched MQCI Stream %u %s (write now)", segno, off);
    cm_snprintf(full, sizeof full, "%s/%s/", name8, name8b);
    emit(full, 'd', kNoDate, kNoDate, blk, PosKind::Dir);
}

// The STAN fields of list format 2: the stream's offset in its block and its
// length, added to the block's FILE line.
void MtfAnalyser::State::stan_fields(uint64_t rel, uint64_t length) {
    if (!line_for_block || stan_done || !io->lis_open() || !io->lis_v2() || io->compressed()) return;
    stan_done = true;
    char text[96];
    cm_snprintf(text, sizeof text, " %llu %llu -1 -1 -1", static_cast<unsigned long long>(rel),
                static_cast<unsigned long long>(length));
    if (pend.active && !pend.dir)
        cm_copy_field(pend.stan, text);
    else
        analyser_lis(*io, text);
}

// ---------------------------------------------------------------------------
// Catalogue

void MtfAnalyser::State::emit(const char* name, char type, const char* d1, const char* d2, uint64_t offset,
                              PosKind kind) {
    char off[DECSTR_SIZE];
    dec(off, offset);
    AnalyserSegments seg;
    io->segments(&seg);
    char rel[DECSTR_SIZE];
    uint32_t segno = 0;
    analyser_segment_offset(seg, off, rel, &segno);

    switch (kind) {
        case PosKind::Set:
            if (type == 't')
                LogPrintf("%l3 Catched TAPE Block TAPE %u %s", segno, off);
            else if (type == 's')
                LogPrintf("%l3 Catched SaveSet Block %s %u %s", name, segno, off);
            else if (type == 'v')
                LogPrintf("%l3 Catched Volume Block %s %u %s %s", name, segno, off, d2);
            else
                LogPrintf("%l3 Catched EndSet Block %s %u %s %s", name, segno, off, d2);
            break;
        case PosKind::Dir:
            LogPrintf("%l3 Catched directory %s %u %s %s", name, segno, off, d2);
            ++dirs;
            last_dir = offset;
            have_dir = true;
            break;
        case PosKind::File:
            LogPrintf("%l3 Catched file %s %s %u %s %s", cur_dir, name, segno, off, d2);
            ++files;
            last_file = offset;
            have_file = true;
            break;
    }
    if (!io->lis_open()) return;

    if (io->compressed()) {
        AnalyserMember m;
        m.name[0] = '"';
        size_t q = 1 + analyser_escape_name(name, std::strlen(name), m.name + 1, sizeof m.name - 4);
        cm_snprintf(m.name + q, sizeof m.name - q, "\" %c", type);
        cm_copy_field(m.time1, d1);
        cm_copy_field(m.time2, d2);
        m.segment = segno;
        cm_copy_field(m.offset, rel);
        cm_copy_field(m.stream_offset, off);
        int64_t position = offset >= fed ? 0 : -static_cast<int64_t>(fed - offset);
        io->member_at(m, position);
        return;
    }

    bool v2 = io->lis_v2();
    size_t len = 0;
    if (!v2 && offset2_pending) {
        LogPrintf("%l5 mtfana: delayed offset-2 %s", off);
        len += cm_snprintf(line + len, sizeof line - len, " %s", off);
    }
    len += cm_snprintf(line + len, sizeof line - len, "\n\"");
    // The fields after the name take less than 256 bytes.
    len += analyser_escape_name(name, std::strlen(name), line + len, sizeof line - len - 256);
    len += cm_snprintf(line + len, sizeof line - len, "\" %c %s %s", type, d1, d2);
    if (v2) {
        len += cm_snprintf(line + len, sizeof line - len, kind == PosKind::File ? " %s" : " %s -1 -1 -1 -1 -1", off);
        if (kind == PosKind::File && pend.active && pend.stan[0])
            len += cm_snprintf(line + len, sizeof line - len, "%s", pend.stan);
    } else {
        len += cm_snprintf(line + len, sizeof line - len, " %u %s", segno, off);
        offset2_pending = true;
    }
    io->write(AnalyserFile::Lis, line, len);
}

// ---------------------------------------------------------------------------
// Dump without a list file

void MtfAnalyser::State::dumpf(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    cm_vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    io->dump_text(text);
}

void MtfAnalyser::State::dump_header(const uint8_t* p, bool to_log) {
    char id[5];
    id_text(p, id);
    char text[8][96];
    cm_snprintf(text[0], sizeof text[0], "block_type %s", id);
    cm_snprintf(text[1], sizeof text[1], "block_attribs 0x%08x", rd32(p + 4));
    cm_snprintf(text[2], sizeof text[2], "offset_to_data %u machine_os_id %u machine_os_version %u", rd16(p + 8), p[10],
                p[11]);
    cm_snprintf(text[3], sizeof text[3], "displayable_size %llu logical_block_address %llu",
                static_cast<unsigned long long>(rd64(p + 12)), static_cast<unsigned long long>(rd64(p + 20)));
    cm_snprintf(text[4], sizeof text[4], "session_id %llu control_block_id %u",
                static_cast<unsigned long long>(rd64(p + 28)), rd32(p + 36));
    cm_snprintf(text[5], sizeof text[5], "reserved 0x%08x 0x%08x", rd32(p + 40), rd32(p + 44));
    cm_snprintf(text[6], sizeof text[6], "string_type %u pad %u", p[48], p[49]);
    cm_snprintf(text[7], sizeof text[7], "hdr_chksm 0x%04x", rd16(p + 50));
    for (auto& t : text) {
        if (to_log)
            LogPrintf("%l3 block_hdr %s", t);
        else
            dumpf("block_hdr %s\n", t);
    }
}

void MtfAnalyser::State::dump_block_fields(const uint8_t* p, size_t n) {
    dump_header(p, false);
    bool unicode = p[48] == 2;
    auto str = [&](const char* group, const char* field, size_t at) {
        const uint8_t* s;
        size_t len;
        if (block_string(p, n, at, &s, &len)) {
            size_t n = convert(s, len, unicode, false, name8b, sizeof name8b);
            char text[901];  // as much as a dump line shows, escaped as in the list
            analyser_escape_name(name8b, n, text, sizeof text);
            dumpf("%s %s %s\n", group, field, text);
        } else {
            dumpf("%s %s <outside the block>\n", group, field);
        }
    };
    auto date = [&](const char* group, const char* field, size_t at) {
        char d[ANALYSER_TIME_SIZE];
        mtf_format_date(p + at, d, sizeof d);
        dumpf("%s %s %s\n", group, field, d);
    };
    if (id_is(p, "TAPE")) {
        dumpf("tape tape_id_number %u\ntape tape_attributes 0x%08x\n", rd32(p + 52), rd32(p + 56));
        dumpf("tape tape_seq_number %u\ntape password_encryption_algor %u\n", rd16(p + 60), rd16(p + 62));
        dumpf("tape ecc_algorithm %u\ntape tape_catalog_type %u\n", rd16(p + 64), rd16(p + 66));
        str("tape", "tape_name", 68);
        str("tape", "tape_description", 72);
        str("tape", "tape_password", 76);
        str("tape", "software_name", 80);
        dumpf("tape logical_block_size %u\ntape software_vendor_id %u\n", rd16(p + 84), rd16(p + 86));
        date("tape", "tape_date", 88);
        dumpf("tape tf_major_ver %u\n", p[93]);
    } else if (id_is(p, "SSET")) {
        dumpf("sset sset_attribs 0x%08x\nsset password_encryption_algor %u\n", rd32(p + 52), rd16(p + 56));
        dumpf("sset data_encryption_algor %u\nsset software_vendor_id %u\n", rd16(p + 58), rd16(p + 60));
        dumpf("sset backup_set_number %u\n", rd16(p + 62));
        str("sset", "backup_set_name", 64);
        str("sset", "backup_set_description", 68);
        str("sset", "backup_set_password", 72);
        str("sset", "user_name", 76);
        date("sset", "backup_date", 88);
        dumpf("sset software_major_version %u\nsset software_minor_version %u\n", p[93], p[94]);
    } else if (id_is(p, "VOLB")) {
        dumpf("volb volume_attribs 0x%08x\n", rd32(p + 52));
        str("volb", "device_name", 56);
        str("volb", "volume_name", 60);
        str("volb", "machine_name", 64);
        date("volb", "backup_date", 68);
    } else if (id_is(p, "DIRB") || id_is(p, "FILE")) {
        bool file = id_is(p, "FILE");
        const char* g = file ? "file" : "dirb";
        dumpf("%s %s 0x%08x\n", g, file ? "file_attributes" : "directory_attribs", rd32(p + 52));
        date(g, "last_mod_date", 56);
        date(g, "create_date", 61);
        date(g, "backup_date", 66);
        date(g, "last_access_date", 71);
        dumpf("%s directory_id %u\n", g, rd32(p + 76));
        if (file) {
            dumpf("file file_id %u\n", rd32(p + 80));
            str("file", "file_name", 84);
        } else {
            str("dirb", "directory_name", 80);
        }
    } else if (id_is(p, "ESET")) {
        dumpf("eset eset_attribs 0x%08x\neset corrupt_file_count %u\n", rd32(p + 52), rd32(p + 56));
        dumpf("eset set_map_phys_blk_adr %llu\neset fdd_phys_blk_adr %llu\n",
              static_cast<unsigned long long>(rd64(p + 60)), static_cast<unsigned long long>(rd64(p + 68)));
        dumpf("eset fdd_tape_seq_number %u\neset backup_set_number %u\n", rd16(p + 76), rd16(p + 78));
        date("eset", "backup_date", 80);
    }
}

void MtfAnalyser::State::dump_stream(const uint8_t* p) {
    char id[5];
    id_text(p, id);
    dumpf("stream_hdr id %s\nstream_hdr fs_attribs 0x%04x\nstream_hdr tf_attribs 0x%04x\n", id, rd16(p + 4),
          rd16(p + 6));
    dumpf("stream_hdr data_length %llu\nstream_hdr encr_algor %u\nstream_hdr comp_algor %u\n",
          static_cast<unsigned long long>(rd64(p + 8)), rd16(p + 16), rd16(p + 18));
    dumpf("stream_hdr chksum 0x%04x\n", rd16(p + 20));
}

// ---------------------------------------------------------------------------
// MtfAnalyser

MtfAnalyser::MtfAnalyser(MtfIo* io) : s_(new (std::nothrow) State) {
    if (s_)
        s_->start(io);
    else
        LogPrintf("%l0 mtfana: no memory for the analyser state");
}

MtfAnalyser::~MtfAnalyser() = default;

void MtfAnalyser::reset(MtfIo* io) {
    if (s_) s_->start(io);
}

int MtfAnalyser::analyze(const void* data, size_t length, uint64_t position) {
    if (!s_) return MTF_ERROR;
    return s_->analyze(static_cast<const uint8_t*>(data), length, position);
}

bool MtfAnalyser::take_delayed_offset2(char* out) {
    cm_strlcpy(out, "0", DECSTR_SIZE);
    if (!s_ || !s_->offset2_pending) return false;
    s_->offset2_pending = false;
    dec(out, s_->fed);
    LogPrintf("%l5 mtfana: delayed offset-2 %s (end of stream)", out);
    return true;
}

uint32_t MtfAnalyser::files() const { return s_ ? s_->files : 0; }
uint32_t MtfAnalyser::directories() const { return s_ ? s_->dirs : 0; }
void MtfAnalyser::last_file_offset(char* out) const { dec(out, s_ && s_->have_file ? s_->last_file : 0); }
void MtfAnalyser::last_dir_offset(char* out) const { dec(out, s_ && s_->have_dir ? s_->last_dir : 0); }
void MtfAnalyser::total(char* out) const { dec(out, s_ ? s_->fed : 0); }
uint32_t MtfAnalyser::logical_block_size() const { return s_ ? s_->lbs : kMinLbs; }
uint64_t MtfAnalyser::blocks_read() const { return s_ ? s_->blocks : 0; }
bool MtfAnalyser::system_state() const { return s_ && s_->system_state; }
bool MtfAnalyser::in_data_set() const { return s_ && s_->in_set; }

MtfAnalyser& mtf_analyser() {
    static MtfAnalyser analyser;
    return analyser;
}

void mtf_analyser_reset(MtfIo* io) { mtf_analyser().reset(io); }

int mtf_analyze_buffer(const void* data, size_t length, unsigned long long ullPosition) {
    return mtf_analyser().analyze(data, length, ullPosition);
}
