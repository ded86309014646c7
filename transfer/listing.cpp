#include "transfer/listing.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/common.h"
#include "platform/platform.h"
#include "transfer/engine.h"

namespace {

// A name as it may appear in a listing line: control characters (CR and LF
// among them, which would forge lines) are shown as '?'.
std::string shown_name(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// The service's own lock and temporary files are not savesets.
bool is_internal(const std::string& name) { return name.rfind(VUZA_INTERNAL_PREFIX, 0) == 0; }

// Listings run to the end whatever the client does: a failed send is not
// an error of the listing.
void send_line(int sock, const char* line) { plat_send_all(sock, line, std::strlen(line), nullptr); }

// The entries of the current directory, "." and ".." first, then by name.
// A directory that cannot be read is logged here, where it is found.
bool read_entries(std::vector<std::string>* names) {
    PlatDir d(opendir("."));
    if (!d) {
        char text[256];
        LogPrintf("%l0 List: cannot read the current directory: %s", plat_strerror(errno, text, sizeof text));
        return false;
    }
    while (dirent* e = readdir(d.get())) {
        // Symbolic links are left out: what they lead to is not listed here.
        if (e->d_type == DT_LNK || is_internal(e->d_name)) continue;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (lstat(e->d_name, &st) == 0 && S_ISLNK(st.st_mode)) continue;
        }
        names->push_back(e->d_name);
    }
    std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
        auto rank = [](const std::string& s) { return s == "." ? 0 : (s == ".." ? 1 : 2); };
        return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
    });
    return true;
}

void format_time(time_t t, char* out, size_t size) {
    tm utc;
    if (t <= 0 || !gmtime_r(&t, &utc) || strftime(out, size, "%m/%d/%y  %I:%M %p", &utc) == 0)
        cm_snprintf(out, size, "%18s", "");
}

}  // namespace

int ListDirectory(int sock, const char* /*argument*/) {
    std::vector<std::string> names;
    if (!read_entries(&names) || names.empty()) return -1;
    char line[4096 + 64];
    for (const auto& name : names) {
        if (name == "." || name == "..") {
            cm_snprintf(line, sizeof line, "                               %-12s\r\n", name.c_str());
        } else {
            struct stat st;
            if (lstat(name.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;  // gone or replaced since it was read
            char when[32];
            format_time(st.st_mtime, when, sizeof when);
            const std::string shown = shown_name(name);
            if (S_ISDIR(st.st_mode))
                cm_snprintf(line, sizeof line, " %.24s     <DIR>  %-12s\r\n", when, shown.c_str());
            else
                cm_snprintf(line, sizeof line, " %.24s %9lld  %-12s\r\n", when, static_cast<long long>(st.st_size),
                            shown.c_str());
        }
        send_line(sock, line);
    }
    return 0;
}

int ListNames(int sock, const char* argument) {
    if (!argument || std::strcmp(argument, " ") != 0) return ListDirectory(sock, argument);
    std::vector<std::string> names;
    if (!read_entries(&names)) return -1;
    char line[4096 + 8];
    for (const auto& name : names) {
        if (name == "." || name == "..") continue;
        cm_snprintf(line, sizeof line, "%s\r\n", shown_name(name).c_str());
        send_line(sock, line);
    }
    return 0;
}
