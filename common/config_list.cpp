// Ini value lists: the entries of one section collected into a linked list.
// The key-form rules live with the ini reader; this adds the list side.
#include <string>
#include <vector>

#include "common/bounded.h"
#include "common/config.h"
#include "common/ll.h"
#include "common/log.h"

// Each value is appended with its terminating NUL (size + 1). Returns 1 even when no values were
// found; a null list is reported only after the read succeeds.
int i_GetPrivateProfileList(const char* file, const char* section, const char* key, LL list, char* errbuf,
                            size_t errbuf_size) {
    std::vector<std::string> values;
    if (!cm_GetPrivateProfileValues(file, section, key, &values, errbuf, errbuf_size)) return 0;
    if (!list) {
        cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileList: no list given");
        return 0;
    }
    for (const std::string& v : values) InsLastLLf(list, v.size() + 1, v.c_str());
    return 1;
}

int i_READ_INI_LIST(const char* value_name, const char* section, const char* name, LL list, char* errbuf,
                    size_t errbuf_size) {
    const char* value = value_name && *value_name ? value_name : "KL_INI";
    const char* n = name ? name : "";
    char ini[4096];
    if (!i_GET_ROOT_FOR_INI(value, ini, sizeof ini, errbuf, errbuf_size)) {
        trace("%l0 i_READ_INI_LIST: i_GET_ROOT_FOR_INI() failed");
        cm_set_error(errbuf, errbuf_size, "i_READ_INI_LIST: i_GET_ROOT_FOR_INI() failed");
        return 0;
    }
    // The key is the name with "#" appended. The result is the growth of the list, so entries
    // already in it are not counted. Returns the number added; 0 also leaves an error text.
    std::string key = std::string(n) + "#";
    long before = SizeLL(list);
    i_GetPrivateProfileList(ini, section, key.c_str(), list, errbuf, errbuf_size);
    int got = static_cast<int>(SizeLL(list) - before);
    trace("i_READ_INI_LIST: got %d values", got);
    if (got == 0) {
        trace("%l2 i_READ_INI_LIST: No values for [%s#] found in [%s]", n, section ? section : "");
        cm_set_error(errbuf, errbuf_size, "i_READ_INI_LIST: No values for [%s#] found in KL_INI", n);
    }
    return got;
}
