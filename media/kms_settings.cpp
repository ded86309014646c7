// Settings that the backup, the restore and the list re-creation must read
// alike: where the catalogue files lie and whether savesets are compressed.
#include <cstdlib>
#include <cstring>

#include "common/bounded.h"
#include "common/config.h"
#include "media/media.h"

bool kms_list_directory(char* out, size_t size) {
    char err[512];
    if (i_READ_INI("KL_INI", "Pathes", "gv_rw_kmslis", out, size, err, sizeof err) && out[0]) return true;
    const char* v = read_vuda("gv_rw_kmslis");
    if (v[0] == '?') v = read_vuda("gv_kms_lis_dir");
    cm_strlcpy(out, v[0] == '?' ? "" : v, size);
    return v[0] != '?';
}

int kms_compress_level() {
    char ini[4096] = "", value[64] = "";
    cm_vuza_ini_path(ini, sizeof ini);
    if (!ini[0]) return 0;
    cm_profile_string(ini, "VUZA_Server", "Compresslevel", "0", value, sizeof value);
    const int level = std::atoi(value);
    return level < 0 ? 0 : level > 9 ? 9 : level;
}
