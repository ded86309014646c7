// The catalogue texts a restore reads: RETR arguments, selection-file
// items, sub-selection lines and segment files. Any text must end in a
// result or a clear refusal, never a read past a buffer, and what is
// accepted must hold together (ranges that do not go backwards).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "media/restore.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EqualizeLogVars(-1, 0, false);  // no log lines while fuzzing
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    char reply[512];

    RetrArgs a;
    kms_retr_parse(text.c_str(), &a, reply, sizeof reply);

    SelLine s;
    if (kms_sel_parse_line(text.c_str(), &s, reply, sizeof reply) == 0 && s.start > s.end) abort();

    FILE* f = tmpfile();
    if (!f) return 0;
    fwrite(data, 1, size, f);
    rewind(f);
    RestoreRanges rr;
    rr.subsel = f;
    uint64_t last_end = 0;
    for (int i = 0; i < 64 && restore_next_subsel_range(&rr) == 1; ++i) {
        if (rr.file_offset_1 > rr.file_offset_2 || rr.file_offset_1 < last_end) abort();
        last_end = rr.file_offset_2;
    }
    fclose(f);

    char path[] = "/tmp/fuzz_dat_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        RestoreStart rs;
        if (calculate_restore(path, "1000", "5000", 1024, &rs, reply, sizeof reply) == 0 &&
            rs.file_offset_2 < rs.file_offset_1)
            abort();
    }
    close(fd);
    unlink(path);
    return 0;
}
