// Settings that the backup, the restore and the list re-creation must read
// alike: where the catalogue files lie and whether savesets are compressed.
#include <cstdlib>
#include <cstring>

#include "common/bounded.h"
#include "common/config.h"
#include "datastore/datastore.h"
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

const char* kms_interp_name(int code) {
    static const char* const kNames[] = {"none", "mtf", "cpio", "sidf", "plain"};
    return code >= 0 && code <= 4 ? kNames[code] : "none";
}

void kms_prepare_ds_saveset(int interp, const char* info) {
    SavesetHandle* h = DS_Block_Handle();
    h->iInfoFile = interp == 4 ? 0 : 1;
    cm_copy_field(h->VERSION, KMS_VERSION);
    // The format name is at most 10 characters.
    cm_strlcpy(h->SAVESET_FORMAT, kms_interp_name(interp),
               11 < sizeof h->SAVESET_FORMAT ? 11 : sizeof h->SAVESET_FORMAT);
    cm_copy_field(h->SAVESET_INFO, info ? info : "");
}
