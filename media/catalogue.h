// The analysers' side of a saveset's catalogue files, shared by the backup
// (which writes them while it stores) and the list re-creation (which
// writes them again from the medium): list lines to the list file, header
// and trailer bytes to theirs, and the segments around the stream position.
#pragma once
#include <cstdint>
#include <cstdio>

#include "analysers/analyser_io.h"
#include "analysers/mtf.h"
#include "common/decstr.h"

class KmsCatalogueIo : public MtfIo {
public:
    // The open catalogue files, not owned; null: that output is dropped.
    FILE* lis = nullptr;
    FILE* hdr = nullptr;
    FILE* trl = nullptr;
    AnalyserSegments seg;
    bool v2 = false;  // "gv_use_lis_v2": list lines in format 2
    bool gz = false;  // a compressed saveset: members go to member()

    void segments(AnalyserSegments* out) override { *out = seg; }
    void write(AnalyserFile file, const void* data, size_t length) override;
    bool lis_v2() const override { return v2; }
    bool compressed() const override { return gz; }
    bool lis_open() const override { return lis != nullptr; }
    void dump_text(const char*) override {}

    // A new segment `number` begins at stream offset `start` (decimal): the
    // current one becomes the previous one.
    void next_segment(const char* start, uint32_t number);
};

// Resets the analyser of interpreter `interp` (1 MTF, 2 cpio, 3 SIDF; others
// have none) and points it at `io`; null detaches it.
void kms_catalogue_attach(int interp, MtfIo* io);

// What the analyser of `interp` counted, for the "Total:" line of the list
// file: the offsets of the last file and the last directory, and the counts.
struct KmsCatalogueTotals {
    char files_off[DECSTR_SIZE] = "0";
    char dirs_off[DECSTR_SIZE] = "0";
    int nfiles = 0;
    int ndirs = 0;
};
KmsCatalogueTotals kms_catalogue_totals(int interp);
