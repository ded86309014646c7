#include "transfer/listing.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

void send_line(int sock, const char* line) {
    size_t len = std::strlen(line), off = 0;
    while (off < len) {
        ssize_t n = send(sock, line + off, len - off, MSG_NOSIGNAL);
        if (n <= 0) return;  // listings run to the end whatever the client does
        off += static_cast<size_t>(n);
    }
}

// The entries of the current directory, "." and ".." first, then by name.
bool read_entries(std::vector<std::string>* names) {
    DIR* d = opendir(".");
    if (!d) return false;
    while (dirent* e = readdir(d)) names->push_back(e->d_name);
    std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
        auto rank = [](const std::string& s) { return s == "." ? 0 : (s == ".." ? 1 : 2); };
        return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
    });
    return closedir(d) == 0;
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
            if (lstat(name.c_str(), &st) != 0) continue;  // gone since it was read
            char when[32];
            format_time(st.st_mtime, when, sizeof when);
            if (S_ISDIR(st.st_mode))
                cm_snprintf(line, sizeof line, " %.24s     <DIR>  %-12s\r\n", when, name.c_str());
            else
                // The size column is 32 bits wide: larger sizes show truncated.
                cm_snprintf(line, sizeof line, " %.24s %9ld  %-12s\r\n", when,
                            static_cast<long>(static_cast<int32_t>(st.st_size)), name.c_str());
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
        cm_snprintf(line, sizeof line, "%s\r\n", name.c_str());
        send_line(sock, line);
    }
    return 0;
}
