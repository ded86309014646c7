// Fuzzes the names clients give to the file-system and pipe engines: the
// path rule, the "NULL[:buffer[:socket]]" target fields and the pipe-name
// rule. The engines are called on a record without a data connection, so
// each stops right after checking its name and nothing is created.
//
// Input: any bytes; the whole input is the name (NUL bytes included for the
// path rule, up to the first NUL for the engines).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/vuza_table.h"
#include "transfer/fs_engine.h"
#include "transfer/pipe_engine.h"

namespace {

bool has_dotdot_component(std::string_view s) {
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = s.size();
        if (s.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        EqualizeLogVars(-1, 0, false);
        setenv("KL_VUZA_INI", "/nonexistent/vuza.ini", 1);  // no PipeDir
        return true;
    }();
    (void)quiet;
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    if (KmsPathAllowed(name)) {
        // What the rule lets through never leaves the directory by its text.
        if (name.empty() || name.find('\0') != std::string_view::npos || name.find(':') != std::string_view::npos ||
            name.front() == '/' || name.front() == '\\' || has_dotdot_component(name))
            std::abort();
    }

    const std::string text(name.substr(0, name.find('\0')));
    static VUZA_THREAD_INFO rec;
    std::memset(&rec, 0, sizeof rec);  // data_socket 0: no data connection
    rec.vuza_bufsize = 1;
    char err[VUZA_ERRBUF_SIZE];
    const int stor = vuza_fs_stor(&rec, text.c_str(), err, sizeof err);
    const int retr = vuza_fs_retr(&rec, text.c_str(), err, sizeof err);
    if (stor == 0 || retr == 0 || std::strlen(err) >= sizeof err) std::abort();

    char path[4096];
    // Without PipeDir a plain name fails with -1, any other with -2.
    const bool plain =
        KmsPathAllowed(text) && text.find_first_of("/\\") == std::string::npos && text != "." && text.size() <= 255;
    const int pr = vuza_pipe_path(text.c_str(), path, sizeof path, err, sizeof err);
    if (pr != (plain ? -1 : -2)) std::abort();
    return 0;
}
