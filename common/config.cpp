// Registry install keys, the strict ini reader of the system ini files and
// logical path names.
#include "common/config.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/bounded.h"
#include "common/log.h"
#include "platform/platform.h"

namespace {

// One line of a system ini file holds at most this many characters; the
// rest of a longer line is dropped, never read as a line of its own.
constexpr size_t kMaxIniLine = 1023;
// The three bytes of a UTF-8 byte-order mark; scan_section strips them only from the first line of
// a file.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// %(name) references resolve through at most this many levels and this many
// lookups in all, so a value that refers to itself, or a web of references
// that each fail in their section before [DEFAULT], fails quickly instead of
// recursing without end or reading the file exponentially often.
constexpr int kMaxRefDepth = 16;
// Counted once per call of profile_string, the outer call included, so a [DEFAULT] fallback costs
// a lookup of its own.
constexpr int kMaxRefLookups = 64;

// Shared by every nested lookup of one top-level read: depth counts the resolve_reference calls in
// progress, lookups counts every profile_string call. i_GetPrivateProfileString starts a fresh one
// per call, cm_GetPrivateProfileValues one per collected entry.
struct RefBudget {
    int depth = 0;
    int lookups = 0;
};

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 0x7f out of tolower's undefined negative range.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool starts_with_ci(std::string_view line, std::string_view prefix) {
    // Compares only the length of prefix, so a section header followed by more text on its line
    // still matches.
    return line.size() >= prefix.size() && ::strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

// "[section]" in lower case, from a name given with or without brackets.
std::string bracketed_section(const char* section) {
    // Strips at most one bracket at each end: "Pathes" and "[Pathes]" both give "[pathes]".
    std::string_view s(section);
    if (!s.empty() && s.front() == '[') s.remove_prefix(1);
    if (!s.empty() && s.back() == ']') s.remove_suffix(1);
    std::string r = "[";  // appended piecewise: GCC 12 warns falsely on "[" + x + "]"
    r += lower(s);
    r += ']';
    return r;
}

void trim_right(std::string* s, const char* chars) {
    size_t end = s->find_last_not_of(chars);
    // When every character is in chars, find_last_not_of gives npos and the whole string is
    // erased.
    s->erase(end == std::string::npos ? 0 : end + 1);
}

// Result of scanning a file for the entries of a section.
enum class Scan { Ok, OpenFailed, SectionMissing, KeyMissingAtSection, KeyMissingAtEnd };

// Walks the lines of `section` (the whole file when it is empty) and calls
// on_entry(line) for each candidate line until it returns true. Comment
// lines ('#' first) and empty lines are skipped.
template <class F>
Scan scan_section(const char* file, const std::string& section, F on_entry, int* open_errno) {
    // Mode "re" also sets close-on-exec, so the descriptor does not leak into child processes.
    PlatFile f(std::fopen(file, "re"));
    if (!f) {
        *open_errno = errno;
        return Scan::OpenFailed;
    }
    // With no section the scan is inside from the first line, and a '[' line reaches on_entry
    // instead of ending the scan (see the section check below).
    bool in_section = section.empty();
    std::string line;
    bool first = true;
    while (cm_next_line(f.get(), &line, kMaxIniLine)) {
        // A file saved by an editor that writes a UTF-8 byte-order mark would
        // otherwise hide its first line, often the first section.
        if (first && line.starts_with(kUtf8Bom)) line.erase(0, kUtf8Bom.size());
        first = false;
        if (line.empty() || line[0] == '#') continue;
        if (!in_section) {
            // Every line before the matching header is skipped, other sections included.
            if (starts_with_ci(line, section)) in_section = true;
            continue;
        }
        // The next header ends the section, so a key is never taken from a later section.
        if (!section.empty() && line[0] == '[') return Scan::KeyMissingAtSection;
        if (on_entry(line)) return Scan::Ok;
    }
    // in_section tells a section that was found but lacked the key apart from one never found.
    return in_section ? Scan::KeyMissingAtEnd : Scan::SectionMissing;
}

int profile_string(const char* file, const char* section, const char* key, std::string* value, char* errbuf,
                   size_t errbuf_size, RefBudget* budget);

// Replaces the first "%(name)" of value by the value of name in the same
// section, else in "[DEFAULT]". False with the failing lookup's text.
bool resolve_reference(const char* file, const char* section, std::string* value, char* errbuf, size_t errbuf_size,
                       RefBudget* budget) {
    size_t open = value->find("%(");
    // Only the first "%(" is handled; any later reference in the value stays as written unless the
    // substituted text resolved its own.
    if (open == std::string::npos) return true;
    size_t close = value->find(')', open + 2);
    // A "%(" with no ')' after it stays in the value literally.
    if (close == std::string::npos) return true;  // not a reference
    if (budget->depth >= kMaxRefDepth || budget->lookups >= kMaxRefLookups) {
        cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileString: REFERENCES NESTED TOO DEEP: %s", value->c_str());
        // Raising lookups to the limit also stops the [DEFAULT] fallback in every enclosing frame,
        // so this error text is the one the caller gets.
        budget->lookups = kMaxRefLookups;  // no fallback lookups after this
        return false;
    }
    // For "a%(root)/b": open = 1, close = 7, name = substr(3, 4) = "root"; the replace below turns
    // the seven characters "%(root)" into the value of root.
    std::string name = value->substr(open + 2, close - open - 2);
    std::string ref;
    ++budget->depth;
    // The section is tried first; [DEFAULT] only when that fails and the budget allows. The
    // referenced value goes through profile_string and resolves its own first reference, which is
    // where the nesting comes from.
    bool ok = profile_string(file, section, name.c_str(), &ref, errbuf, errbuf_size, budget) ||
              (budget->lookups < kMaxRefLookups &&
               profile_string(file, "[DEFAULT]", name.c_str(), &ref, errbuf, errbuf_size, budget));
    --budget->depth;
    if (!ok) return false;
    value->replace(open, close - open + 1, ref);
    return true;
}

int profile_string(const char* file, const char* section, const char* key, std::string* value, char* errbuf,
                   size_t errbuf_size, RefBudget* budget) {
    value->clear();
    // Counted before any check, so failed lookups use up the budget too.
    ++budget->lookups;
    if (!file || !*file) {
        cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileString: FILE NOT FOUND OR ACCESS PROBLEM.");
        return 0;
    }
    std::string sec = section && *section ? bracketed_section(section) : std::string();
    // Key "Path" gives "path=", so a line "path = x" never matches.
    std::string k = lower(key ? key : "") + "=";
    int open_errno = 0;
    Scan r = scan_section(
        file, sec,
        [&](const std::string& line) {
            if (!starts_with_ci(line, k)) return false;
            // The value starts after the first '=' of the line.
            value->assign(line, line.find('=') + 1);
            return true;
        },
        &open_errno);
    switch (r) {
        case Scan::Ok:
            break;
        case Scan::OpenFailed: {
            char text[256];
            cm_set_error(errbuf, errbuf_size,
                         "i_GetPrivateProfileString: FILE [%s] NOT FOUND OR ACCESS PROBLEM (%d): %s", file, open_errno,
                         plat_strerror(open_errno, text, sizeof text));
            return 0;
        }
        case Scan::SectionMissing:
            cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileString: SECTION NOT FOUND: %s.", sec.c_str());
            return 0;
        case Scan::KeyMissingAtSection:
            cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileString: KEY NOT FOUND %s%s", sec.c_str(),
                         key ? key : "");
            return 0;
        case Scan::KeyMissingAtEnd:
            cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileString: KEY NOT FOUND: %s", key ? key : "");
            return 0;
    }
    // Trailing blanks are removed before substitution, so none are left after the reference's
    // text.
    trim_right(value, " \t\r\n");
    if (!resolve_reference(file, section, value, errbuf, errbuf_size, budget)) {
        value->clear();
        return 0;
    }
    trim_right(value, "\r\n");
    // "key=" with nothing or only blanks after '=' ends here as a failure; a found reference never
    // yields empty text, since profile_string fails on an empty value.
    if (value->empty()) {
        cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileString: KEY VALUE NOT FOUND.");
        return 0;
    }
    return 1;
}

// "%d" of the number in text reads back as text: a plain decimal int.
bool is_plain_number(std::string_view text) {
    // Eleven characters is the length of "-2147483648", the longest int.
    if (text.empty() || text.size() > 11) return false;
    std::string t(text);
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(t.c_str(), &end, 10);
    // *end rejects trailing text after the digits.
    if (errno || *end || n < -2147483648L || n > 2147483647L) return false;
    char back[16];
    cm_snprintf(back, sizeof back, "%d", static_cast<int>(n));
    // The read-back test rejects forms strtol accepts: "01", "+5" and " 5" all print back as a
    // different text.
    return t == back;
}

// Root names of i_SET_REG_VALUE; HKEY_LOCAL_MACHINE is the registry root.
struct RootName {
    const char* short_name;
    const char* long_name;
};
// Each root is tried by long name first, then by short name.
constexpr RootName kRoots[] = {
    {"HKCR", "HKEY_CLASSES_ROOT"}, {"HKCU", "HKEY_CURRENT_USER"},   {"HKLM", "HKEY_LOCAL_MACHINE"},
    {"HKU", "HKEY_USERS"},         {"HKCC", "HKEY_CURRENT_CONFIG"},
};

// Key of the file-backed registry for a path that may begin with a root name.
std::string registry_key_for(const char* path) {
    std::string_view p(path ? path : "");
    for (const RootName& r : kRoots) {
        for (const char* name : {r.long_name, r.short_name}) {
            size_t n = std::strlen(name);
            if (p.size() < n || ::strncasecmp(p.data(), name, n) != 0) continue;
            // A name must end the path or be followed by one separator, so "HKU" does not match
            // "HKUSERS\x".
            if (p.size() > n && p[n] != '\\' && p[n] != '/') continue;
            std::string_view rest = p.size() > n ? p.substr(n + 1) : std::string_view();
            // "HKLM\SOFTWARE\X" gives "SOFTWARE\X", "hkcu/Foo" gives "HKEY_CURRENT_USER\Foo"; the
            // rest keeps its own separators, and a path without a root name is returned unchanged.
            if (std::strcmp(r.long_name, "HKEY_LOCAL_MACHINE") == 0) return std::string(rest);
            return std::string(r.long_name) + "\\" + std::string(rest);
        }
    }
    return std::string(p);
}

}  // namespace

// ------------------------------------------------------- registry and ini paths

int i_GET_ROOT_FOR_INI(const char* value_name, char* out, size_t out_size, char* errbuf, size_t errbuf_size) {
    const char* name = value_name && *value_name ? value_name : "KL_INI";
    if (std::strpbrk(name, "/\\")) {
        cm_strlcpy(out, name, out_size);
        return 1;
    }
    // $REDUDE_INI names a whole key to search first, not a value.
    const char* env = std::getenv("REDUDE_INI");
    bool have_env = env && *env;
    if (have_env && plat_reg_get(env, name, out, out_size)) return 1;
    if (plat_reg_get(KL_INSTALL_KEY_ALT, name, out, out_size)) return 1;
    if (plat_reg_get(KL_INSTALL_KEY, name, out, out_size)) return 1;
    // out is left empty when no key has the value.
    cm_strlcpy(out, "", out_size);
    // The key named in the text depends only on whether $REDUDE_INI is set.
    cm_set_error(errbuf, errbuf_size, "GET_ROOT_FOR_INI: NO REDUDE REGISTRY KEY FOUND: HKEY_LOCAL_MACHINE\\%s\\%s",
                 have_env ? "Software\\Vor\\redude" : "Software\\Rezudori\\redude", name);
    return 0;
}

int i_GET_REG_VALUE(const char* key, const char* value_name, char* out, size_t out_size, char* errbuf,
                    size_t errbuf_size) {
    // A null key fails without a lookup.
    if (key && plat_reg_get(key, value_name, out, out_size)) return 1;
    cm_set_error(errbuf, errbuf_size, "GET_REG_VALUE: registry HKEY_LOCAL_MACHINE\\%s - %s not found", key ? key : "",
                 value_name ? value_name : "");
    return 0;
}

int i_SET_REG_VALUE(const char* path, const char* value_name, int type, const void* data, size_t size) {
    (void)type;  // the bytes are stored as given whatever the type
    std::string key = registry_key_for(path);
    // Only existing keys take values; no key is created here.
    if (!plat_reg_key_exists(key.c_str())) {
        LogPrintf("%l0 Could not open registry [%s]", path ? path : "");
        return 0;
    }
    // Null data stores zero bytes whatever size says.
    if (!plat_reg_set(key.c_str(), value_name, data, data ? size : 0, false)) {
        LogPrintf("%l0 Could not write into registry");
        return 0;
    }
    return 1;
}

int i_INI_SCAN(char* out) {
    constexpr size_t kOut = 256;
    // Only the main install key is searched, unlike i_GET_ROOT_FOR_INI; the caller's buffer must
    // hold 256 bytes.
    if (plat_reg_get(KL_INSTALL_KEY, "KL_INI", out, kOut)) return 1;
    cm_strlcpy(out, "registry HKEY_LOCAL_MACHINE\\SOFTWARE\\Rezudori\\redude - KL_INI", kOut);
    return 0;
}

// ------------------------------------------------------------ strict ini reader

int i_GetPrivateProfileString(const char* file, const char* section, const char* key, char* out, size_t out_size,
                              char* errbuf, size_t errbuf_size) {
    std::string value;
    // out is emptied first, so every failure leaves an empty string there.
    cm_strlcpy(out, "", out_size);
    RefBudget budget;
    if (!profile_string(file, section, key, &value, errbuf, errbuf_size, &budget)) return 0;
    cm_strlcpy(out, value, out_size);
    // errbuf is emptied only on success, after any text that nested failed attempts left in it.
    cm_strlcpy(errbuf, "", errbuf_size);
    return 1;
}

int cm_GetPrivateProfileValues(const char* file, const char* section, const char* key, std::vector<std::string>* out,
                               char* errbuf, size_t errbuf_size) {
    if (!file || !*file) {
        cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileString: FILE NOT FOUND OR ACCESS PROBLEM: %s.", "");
        return 0;
    }
    if (!out) {
        cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileList: no list given");
        return 0;
    }
    std::string_view kv(key ? key : "");
    int hashes = 0;
    while (hashes < 2 && kv.size() > static_cast<size_t>(hashes) && kv[kv.size() - 1 - hashes] == '#') ++hashes;
    std::string base(kv.substr(0, kv.size() - hashes));
    std::string sec = section && *section ? bracketed_section(section) : std::string();

    std::vector<std::string> found;
    bool failed = false;
    int open_errno = 0;
    Scan r = scan_section(
        file, sec,
        [&](const std::string& line) {
            size_t eq = line.find('=');
            // A blank before '=' belongs to entry_key and fails both the exact and the number
            // test.
            if (eq == std::string::npos || !starts_with_ci(line, base)) return false;
            std::string_view entry_key(line.data(), eq);
            std::string value = line.substr(eq + 1);
            if (hashes == 0) {
                if (entry_key.size() != base.size()) return false;
            } else if (!is_plain_number(entry_key.substr(base.size()))) {
                LogPrintf("%l3 i_GetPrivateProfileList: key matched but not with a valid number [%s]",
                          std::string(entry_key).c_str());
                return false;
            }
            trim_right(&value, " \t\r\n");
            RefBudget budget;
            if (!resolve_reference(file, section, &value, errbuf, errbuf_size, &budget)) {
                failed = true;
                // Returning true stops the scan; errbuf already holds the failing lookup's text.
                return true;
            }
            trim_right(&value, "\r\n");
            if (hashes == 2) {
                size_t us = entry_key.rfind('_');
                // Key "srv_##" and line "SRV_12=host": the suffix "12" passes, the last '_' is at
                // index 3, and the stored text is "12:host".
                if (us != std::string_view::npos) value = std::string(entry_key.substr(us + 1)) + ":" + value;
            }
            found.push_back(std::move(value));
            // Returning false scans on to the section's end, so the scan reports Ok only after a
            // failure.
            return false;
        },
        &open_errno);
    // Checked before r, since a failed reference leaves r at Ok.
    if (failed) return 0;
    switch (r) {
        case Scan::OpenFailed:
            cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileString: FILE NOT FOUND OR ACCESS PROBLEM: %s.", file);
            return 0;
        case Scan::SectionMissing:
            cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileList: SECTION NOT FOUND: %s.", sec.c_str());
            return 0;
        default:
            break;
    }
    if (found.empty()) {
        if (r == Scan::KeyMissingAtSection)
            cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileList: KEY NOT FOUND %s%s", sec.c_str(),
                         key ? key : "");
        else
            cm_set_error(errbuf, errbuf_size, "i_GetPrivateProfileList: KEY NOT FOUND: %s", key ? key : "");
        return 0;
    }
    // *out changes only on success.
    for (std::string& v : found) out->push_back(std::move(v));
    cm_strlcpy(errbuf, "", errbuf_size);
    return 1;
}

int i_READ_INI(const char* value_name, const char* section, const char* key, char* out, size_t out_size, char* errbuf,
               size_t errbuf_size) {
    const char* name = value_name && *value_name ? value_name : "KL_INI";
    cm_strlcpy(out, "", out_size);
    char ini[4096];
    // Short-circuit: errbuf holds the reason of whichever step failed.
    if (!i_GET_ROOT_FOR_INI(name, ini, sizeof ini, errbuf, errbuf_size) ||
        !i_GetPrivateProfileString(ini, section, key, out, out_size, errbuf, errbuf_size)) {
        trace("READ_INI: %s %s %s not found", name, section ? section : "", key ? key : "");
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- path names

int resolve_path(char* path, size_t size) {
    if (!path || size == 0) return 1;
    // strnlen keeps the read inside size even if path is not terminated.
    std::string_view p(path, strnlen(path, size));
    // The ':' search starts at index 2: "data:/x" gives name "data" and rest "/x", while "C:\dir"
    // finds none, and its name, holding '\', leaves it unchanged.
    size_t colon = p.size() > 2 ? p.find(':', 2) : std::string_view::npos;
    std::string_view name = p.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? std::string_view() : p.substr(colon + 1);
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return 1;

    std::string key(name);
    char value[4096];
    char err[512];
    // An unknown name leaves path unchanged and still returns 1; the reason goes only to the
    // trace.
    if (!i_READ_INI("KL_INI", "Pathes", key.c_str(), value, sizeof value, err, sizeof err)) return 1;
    // No separator is inserted: value "/srv/d" with rest "/x" gives "/srv/d/x".
    std::string result = std::string(value) + std::string(rest);
    // A cut path would name another file; keep the logical name instead.
    if (result.size() >= size) {
        LogPrintf("%l0 resolve_path: [%s] resolves to %lu characters, more than %lu", path,
                  static_cast<unsigned long>(result.size()), static_cast<unsigned long>(size - 1));
        return 1;
    }
    cm_strlcpy(path, result, size);
    return 1;
}

bool cm_next_line(FILE* f, std::string* line, size_t max_chars) {
    line->clear();
    int c;
    // any lets a last line without a line feed still count, and a bare "\n" return true with an
    // empty line; a carriage return stays in the line.
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        // Characters past max_chars are still read up to the line feed and dropped.
        if (line->size() < max_chars) line->push_back(static_cast<char>(c));
    }
    return any;
}
