// Arbitrary bytes as an ini file through the strict reader, the value lists,
// the profile reader and the dictionary parser.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/log.h"

namespace {
// Descriptor of the in-memory file that every input overwrites; it stays -1 when memfd_create
// fails, and then each input is skipped at once.
int g_fd = -1;
// The /proc/self/fd path lets readers that take a file name open the in-memory file.
std::string g_path;
FILE* g_null = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EqualizeLogVars(-1, 0, false);  // no log lines on stderr
    g_fd = memfd_create("fuzz_ini", MFD_CLOEXEC);
    if (g_fd < 0) return 1;
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    // If /dev/null cannot be opened, g_null stays null and the three dumps below are skipped.
    g_null = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Truncating first keeps a short input from leaving bytes of the previous, longer one in the
    // file.
    if (g_fd < 0 || ftruncate(g_fd, 0) != 0) return 0;
    // An empty input leaves the file empty; a short write skips the input.
    if (size && pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const char* file = g_path.c_str();

    // Five sections by five keys give 25 calls of each reader, including a null section and an
    // empty one.
    static const char* const sections[] = {"Pathes", "[DEFAULT]", "", nullptr, "s"};
    static const char* const keys[] = {"gv_ro", "a", "key#", "key##", "x"};
    char out[64], err[256];
    for (const char* s : sections)
        for (const char* k : keys) {
            i_GetPrivateProfileString(file, s, k, out, sizeof out, err, sizeof err);
            std::vector<std::string> values;
            cm_GetPrivateProfileValues(file, s, k, &values, err, sizeof err);
            cm_profile_string(file, s, k, "d", out, sizeof out);
        }
    cm_profile_int(file, "s", "a", 0);

    if (dictionary* d = iniparser_load(file)) {
        iniparser_getstring(d, "s:a", nullptr);
        // The key count is taken once, before the loop.
        for (int i = 0, n = iniparser_getsecnkeys(d, "s"); i < n; ++i) iniparser_getseckey(d, "s", i);
        // Setting and then unsetting keys changes the loaded dictionary before it is dumped and
        // freed.
        iniparser_set(d, "s:new", "v");
        iniparser_unset(d, "s:a");
        if (g_null) {
            iniparser_dump(d, g_null);
            iniparser_dump_ini(d, g_null);
            dictionary_dump(d, g_null);
        }
        iniparser_freedict(d);
    }
    return 0;
}
