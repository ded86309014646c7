// The shared body of the stream-analyser fuzzers: any bytes, analysed
// normally or rewritten under each restore rule, fed whole and cut into
// blocks. Both feedings must give the same list file and the same output,
// nothing may read outside the block or the carry buffer, and the list file
// must hold one well-formed line per member, none listed twice.
//
// Input: byte 0 selects the settings (bit 0 rewriting, bits 1-2 restore rule,
// bit 3 flat names where the format has them, bit 4 list format 2, bit 5
// compressed backup), byte 1 the largest block size of the cut feeding; the
// stream follows.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysers/analyser_io.h"
#include "analysers/cpio.h"  // AnalyserRestoreMode, shared with SIDF
#include "common/decstr.h"
#include "common/log.h"

namespace analyser_fuzz {

class Sink : public AnalyserIo {
public:
    std::string lis;
    size_t members = 0;
    bool v2 = false, compress = false;
    void write(AnalyserFile file, const void* data, size_t length) override {
        if (file == AnalyserFile::Lis) lis.append(static_cast<const char*>(data), length);
    }
    void member(const AnalyserMember&) override { ++members; }
    bool lis_v2() const override { return v2; }
    bool compressed() const override { return compress; }
};

struct Result {
    std::string lis, out;
    size_t members;
};

inline AnalyserRestoreMode restore_mode(uint8_t cfg) {
    static const AnalyserRestoreMode kModes[] = {AnalyserRestoreMode::Stop, AnalyserRestoreMode::All,
                                                 AnalyserRestoreMode::Skip, AnalyserRestoreMode::Skip};
    return kModes[(cfg >> 1) & 3];
}

// Runs one feeding; `configure(analyser, cfg)` applies the format's settings.
template <typename Analyser, size_t Slack, size_t CarrySize, typename Configure>
Result run(uint8_t cfg, const uint8_t* data, size_t size, size_t max_block, Configure configure) {
    Sink io;
    io.v2 = cfg & 16;
    io.compress = cfg & 32;
    Analyser a(&io);
    const bool rewrite = cfg & 1;
    configure(a, cfg);
    Result r;
    std::vector<uint8_t> out(size + Slack);
    size_t at = 0;
    size_t step = 0;
    while (true) {
        bool last = at == size;
        size_t n = last ? 0 : max_block ? 1 + (step++ * 7919 + at) % max_block : size - at;
        if (n > size - at) n = size - at;
        // A copy of exactly the block, so that reading past it is caught.
        std::vector<uint8_t> block(data + at, data + at + n);
        size_t len = n + Slack;
        int st = last
                     ? a.finish(rewrite ? out.data() : nullptr, rewrite ? &len : nullptr, nullptr, 0)
                     : a.analyze(block.data(), n, rewrite ? out.data() : nullptr, rewrite ? &len : nullptr, nullptr, 0);
        if (st != 0) abort();
        if (rewrite) {
            if (len > n + Slack) abort();
            r.out.append(reinterpret_cast<char*>(out.data()), len);
        }
        if (a.carried() > CarrySize) abort();
        if (last) break;
        at += n;
    }
    r.lis = io.lis;
    r.members = io.members;
    return r;
}

// Checks a list file: every line starts with a quoted name whose escapes
// are whole (no name broke its line), and the offset `offset_field` blanks
// after the closing quote grows from line to line, strictly when `strict`
// (no member listed twice); with `strict` off two lines may share an offset
// but not also their name.
inline bool list_ok(const std::string& lis, int offset_field, bool strict) {
    std::string prev_off, prev_name;
    size_t at = 0;
    while (at < lis.size()) {
        if (lis[at] != '\n') return false;
        size_t end = lis.find('\n', at + 1);
        if (end == std::string::npos) end = lis.size();
        const std::string line = lis.substr(at + 1, end - at - 1);
        at = end;
        if (line.empty() || line[0] != '"') return false;
        size_t i = 1;
        for (; i < line.size() && line[i] != '"'; ++i) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            if (c < 0x20 || c == 0x7F) return false;
            if (c != '\\') continue;
            if (i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
                ++i;
            } else {
                for (int k = 1; k <= 3; ++k)
                    if (i + k >= line.size() || line[i + k] < '0' || line[i + k] > '7') return false;
                i += 3;
            }
        }
        if (i >= line.size()) return false;
        const std::string name = line.substr(0, i + 1);
        size_t f = i + 1;
        for (int k = 0; k < offset_field && f != std::string::npos; ++k) f = line.find(' ', f + 1);
        if (f == std::string::npos) return false;
        size_t f_end = line.find(' ', f + 1);
        std::string off = line.substr(f + 1, f_end == std::string::npos ? std::string::npos : f_end - f - 1);
        if (!prev_off.empty()) {
            int cmp = cm_dec_cmp(off.c_str(), prev_off.c_str());
            if (cmp < 0 || (cmp == 0 && (strict || name == prev_name))) return false;
        }
        prev_off = off;
        prev_name = name;
    }
    return true;
}

// Whole and cut feedings must agree.
template <typename Analyser, size_t Slack, size_t CarrySize, typename Configure>
int test_one_input(const uint8_t* data, size_t size, Configure configure) {
    if (size < 2) return 0;
    const uint8_t cfg = data[0];
    const size_t max_block = data[1] ? data[1] : 1;
    Result whole = run<Analyser, Slack, CarrySize>(cfg, data + 2, size - 2, 0, configure);
    Result cut = run<Analyser, Slack, CarrySize>(cfg, data + 2, size - 2, max_block, configure);
    if (whole.lis != cut.lis || whole.out != cut.out || whole.members != cut.members) abort();
    // after the quote: type, two dates of two fields each, segment, offset
    if (!list_ok(whole.lis, 6, true)) abort();
    return 0;
}

// Logging off: a log file in a temporary directory with every level disabled.
inline void logging_off(const char* name) {
    std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    std::string ini = tmpl + "/vuza.ini";
    if (FILE* f = fopen(ini.c_str(), "w")) {
        fprintf(f, "[VUZA_Logging]\nLog_Directory=%s\nLog_Levels=-1\n", tmpl.c_str());
        fclose(f);
    }
    setenv("KL_VUZA_INI", ini.c_str(), 1);
    char err[256];
    OpenLog("vuza_ftp", false, err, sizeof err);
}

}  // namespace analyser_fuzz
