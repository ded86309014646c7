// Fuzzes the MTF analyser. Input: two control bytes, then the stream.
// Control byte 0 chooses the list format, compression and whether a list
// file is open; byte 1 seeds the piece sizes. The stream is analysed once
// whole and once in pieces, and the two catalogues must be identical, with
// well-formed lines and no item listed twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analyser_fuzz.h"
#include "analysers/mtf.h"
#include "common/log.h"

namespace {

class SinkIo : public MtfIo {
public:
    bool open = true, v2 = false, comp = false;
    std::string out, lis;

    bool lis_open() const override { return open; }
    bool lis_v2() const override { return v2; }
    bool compressed() const override { return comp; }
    void write(AnalyserFile f, const void* data, size_t n) override {
        out += static_cast<char>('0' + static_cast<int>(f));
        out.append(static_cast<const char*>(data), n);
        if (f == AnalyserFile::Lis) lis.append(static_cast<const char*>(data), n);
    }
    void member_at(const AnalyserMember& m, int64_t) override {
        out += m.name;
        out += m.time1;
        out += m.time2;
        out += m.stream_offset;
    }
    void dump_text(const char* text) override { out += text; }
    void dump_block(const void* data, size_t n) override { out.append(static_cast<const char*>(data), n); }
};

void configure(SinkIo& io, uint8_t c) {
    io.v2 = c & 1;
    io.comp = c & 2;
    io.open = !(c & 4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EqualizeLogVars(-1, 0, false);  // no log: the trace would dominate the run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t ctl = data[0];
    uint32_t seed = data[1];
    data += 2;
    size -= 2;

    SinkIo whole_io;
    configure(whole_io, ctl);
    MtfAnalyser whole(&whole_io);
    whole.analyze(data, size, 0);
    char end1[DECSTR_SIZE];
    whole.take_delayed_offset2(end1);

    SinkIo cut_io;
    configure(cut_io, ctl);
    MtfAnalyser cut(&cut_io);
    size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 8) % (seed & 0x100 ? 4099 : 29);
        if (n > size - at) n = size - at;
        int st = cut.analyze(data + at, n, at);
        if (st != 0 && st < MTF_ERROR) abort();  // warnings are never returned
        at += n;
    }
    char end2[DECSTR_SIZE];
    cut.take_delayed_offset2(end2);

    if (whole_io.out != cut_io.out || std::string(end1) != end2 || whole.files() != cut.files() ||
        whole.directories() != cut.directories())
        abort();
    // No item listed twice: offsets never go back, and one block lists an
    // item once (the SQL Server databases of one block share its offset).
    // Fields after the quote: type, two dates of two fields, in format 1
    // the segment, then the offset.
    if (!analyser_fuzz::list_ok(whole_io.lis, whole_io.v2 ? 5 : 6, false)) abort();
    return 0;
}
