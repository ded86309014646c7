// The lenient ini reader with the rules of the Windows profile functions,
// used for the service's own ini file.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/bounded.h"
#include "common/config.h"
#include "platform/platform.h"

namespace {

// A service ini file is a few KiB; anything near this is not one.
constexpr long kMaxProfileBytes = 16L << 20;

bool load_file(const char* file, std::string* text) {
    PlatFile f(std::fopen(file, "rbe"));
    if (!f) return false;
    text->clear();
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        text->append(buf, n);
        if (text->size() > static_cast<size_t>(kMaxProfileBytes)) return false;
    }
    return !std::ferror(f.get());
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The value of key in section, trimmed and without one pair of enclosing
// quotes; false when the file, the section or the key is missing. The first
// section of that name and the first key in it win.
bool profile_lookup(const char* file, const char* section, const char* key, std::string* value) {
    if (!file || !*file || !section || !key) return false;
    std::string text;
    if (!load_file(file, &text)) return false;
    std::string_view all(text);
    if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);
    std::string_view want_sec = trim(section);
    std::string_view want_key = trim(key);

    bool seen_section = false, in_section = false;
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t eol = all.find('\n', pos);
        if (eol == std::string_view::npos) eol = all.size();
        std::string_view line = trim(all.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            size_t close = line.rfind(']');
            if (close == std::string_view::npos) continue;
            if (in_section) return false;
            in_section = !seen_section && iequal(trim(line.substr(1, close - 1)), want_sec);
            seen_section = seen_section || in_section;
            continue;
        }
        if (!in_section) continue;
        size_t eq = line.find('=');
        std::string_view k = trim(line.substr(0, eq));
        if (!iequal(k, want_key)) continue;
        std::string_view v = eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        value->assign(v);
        return true;
    }
    return false;
}

}  // namespace

void cm_profile_string(const char* file, const char* section, const char* key, const char* def, char* out,
                       size_t size) {
    std::string v;
    if (profile_lookup(file, section, key, &v))
        cm_strlcpy(out, v, size);
    else
        cm_strlcpy(out, def ? def : "", size);
}

int cm_profile_int(const char* file, const char* section, const char* key, int def) {
    std::string v;
    if (!profile_lookup(file, section, key, &v) || v.empty()) return def;
    // Like atoi: leading digits count, anything else reads as 0; out of range
    // is clamped instead of being undefined.
    errno = 0;
    long n = std::strtol(v.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

void cm_vuza_ini_path(char* out, size_t size) {
    const char* env = std::getenv("KL_VUZA_INI");
    if (env && *env) {
        cm_strlcpy(out, env, size);
        return;
    }
    if (!plat_reg_get(KL_INSTALL_KEY, "VUZA_INI", out, size)) cm_strlcpy(out, "", size);
}
