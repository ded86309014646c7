/*
 * Routes analyser output into the catalogue files and binds each interpreter number to its
 * analyser. Before a stream, kms_catalogue_attach resets the analyser and points it at an io
 * object. The analyser writes through that object, which picks the list, header or trailer file.
 * Once the stream is done, kms_catalogue_totals reads the counts and last offsets.
 */
#include "media/catalogue.h"

#include "analysers/cpio.h"
#include "analysers/sidf.h"
#include "common/bounded.h"

void KmsCatalogueIo::write(AnalyserFile file, const void* data, size_t length) {
    // Any kind other than Lis or Hdr goes to the trailer file; a null file or zero length drops
    // the bytes.
    FILE* f = file == AnalyserFile::Lis ? lis : file == AnalyserFile::Hdr ? hdr : trl;
    if (f && length) fwrite(data, 1, length, f);
}

void KmsCatalogueIo::next_segment(const char* start, uint32_t number) {
    // The current values are copied to the previous ones before they are overwritten; the new
    // start also serves as the new base.
    cm_strlcpy(seg.previous_start, seg.current_start, DECSTR_SIZE);
    cm_strlcpy(seg.previous_base, seg.current_base, DECSTR_SIZE);
    seg.previous_number = seg.current_number;
    cm_strlcpy(seg.current_start, start, DECSTR_SIZE);
    cm_strlcpy(seg.current_base, start, DECSTR_SIZE);
    seg.current_number = number;
}

void kms_catalogue_attach(int interp, MtfIo* io) {
    if (interp == 1) mtf_analyser_reset(io);
    if (interp == 2) {
        // Only a non-null io resets the analyser; a null io just detaches it, keeping its counts.
        if (io) cpio_analyser().reset();
        cpio_analyser().set_io(io);
    }
    if (interp == 3) {
        if (io) sidf_analyser().reset();
        sidf_analyser().set_io(io);
    }
}

KmsCatalogueTotals kms_catalogue_totals(int interp) {
    // For an interpreter other than 1, 2 or 3, the defaults are returned: offsets "0" and counts
    // 0.
    KmsCatalogueTotals t;
    if (interp == 1) {
        mtf_analyser().last_file_offset(t.files_off);
        mtf_analyser().last_dir_offset(t.dirs_off);
        t.nfiles = static_cast<int>(mtf_analyser().files());
        t.ndirs = static_cast<int>(mtf_analyser().directories());
    } else if (interp == 2) {
        cm_strlcpy(t.files_off, cpio_analyser().last_file_offset(), sizeof t.files_off);
        cm_strlcpy(t.dirs_off, cpio_analyser().last_dir_offset(), sizeof t.dirs_off);
        t.nfiles = cpio_analyser().files();
        t.ndirs = cpio_analyser().dirs();
    } else if (interp == 3) {
        cm_strlcpy(t.files_off, sidf_analyser().last_file_offset(), sizeof t.files_off);
        cm_strlcpy(t.dirs_off, sidf_analyser().last_dir_offset(), sizeof t.dirs_off);
        t.nfiles = sidf_analyser().files();
        t.ndirs = sidf_analyser().dirs();
    }
    return t;
}
