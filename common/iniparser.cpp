// Dictionary ini parser: a whole ini file as "section:key" -> value.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "platform/platform.h"

// Entries keep their first spelling and their load order, while index, keyed by the lower-cased
// key, gives case-insensitive lookup. Every change to entries must keep the positions in index in
// step.
struct dictionary {
    struct Entry {
        std::string key;
        std::optional<std::string> value;  // none for a section entry
    };
    std::vector<Entry> entries;                     // load order
    std::unordered_map<std::string, size_t> index;  // lower-cased key -> entry

    static std::string fold(std::string_view k) {
        std::string out(k);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    const Entry* find(std::string_view key) const {
        auto it = index.find(fold(key));
        return it == index.end() ? nullptr : &entries[it->second];
    }
    // Setting a key that is already present, in any case, only replaces its value, so the entry
    // keeps its first spelling and position. A new key goes at the end.
    void set(std::string_view key, std::optional<std::string> value) {
        std::string k = fold(key);
        auto it = index.find(k);
        if (it != index.end()) {
            entries[it->second].value = std::move(value);
            return;
        }
        index.emplace(std::move(k), entries.size());
        entries.push_back({std::string(key), std::move(value)});
    }
    // Erasing shifts every later entry down by one, so the whole index is rebuilt, which costs a
    // pass over all entries.
    void unset(std::string_view key) {
        auto it = index.find(fold(key));
        if (it == index.end()) return;
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(it->second));
        index.clear();
        for (size_t i = 0; i < entries.size(); ++i) index.emplace(fold(entries[i].key), i);
    }
    // Entries "section:..." in load order.
    template <class F>
    void each_in_section(std::string_view section, F f) const {
        // Matching is by case-insensitive prefix, so a section entry itself, which has no colon,
        // never matches. The empty section gives ":", which matches the entries loaded before any
        // header.
        std::string prefix = std::string(section) + ":";
        for (const Entry& e : entries)
            if (e.key.size() >= prefix.size() && ::strncasecmp(e.key.c_str(), prefix.c_str(), prefix.size()) == 0)
                if (!f(e)) return;
    }
};

namespace {

// Longest line taken from a file; the rest of a longer line is dropped.
constexpr size_t kMaxLine = 1024;

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// One line of an ini file, after its leading blanks. Mirrors the scanf forms
// "[%[^]]", "%[^=] = '%[^']'" and "%[^=] = %[^#]".
enum class LineKind { Skip, Section, Entry };

// The section form takes the text between '[' and the first ']', or everything after '[' when
// there is no ']'. An empty name falls through to the entry rules. For entries, the key ends at
// the first '=' and loses its trailing blanks. Example: "name = 'a # b'" yields "a # b", while
// "name = a # b" yields "a".
LineKind parse_line(std::string_view line, std::string* name, std::string* value) {
    if (line.empty() || line.front() == '#' || line.front() == ';') return LineKind::Skip;
    if (line.front() == '[') {
        std::string_view sec = line.substr(
            1, line.find(']', 1) == std::string_view::npos ? std::string_view::npos : line.find(']', 1) - 1);
        if (!sec.empty()) {
            name->assign(sec);
            return LineKind::Section;
        }
    }
    size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) return LineKind::Skip;
    std::string_view key = trim_right(line.substr(0, eq));
    std::string_view rest = line.substr(eq + 1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    // A value that opens with one quote runs to the next quote or to the line end. "''" is not
    // taken as quoted and is kept as two quote characters.
    if (rest.size() >= 2 && rest.front() == '\'' && rest[1] != '\'') {
        std::string_view quoted = rest.substr(1);
        name->assign(key);
        value->assign(quoted.substr(0, quoted.find('\'')));
        return LineKind::Entry;
    }
    std::string_view v = trim_right(rest.substr(0, rest.find('#')));
    // A line with nothing, or only a comment, after '=' adds no entry at all rather than an empty
    // value.
    if (rest.empty() || rest.front() == '#') return LineKind::Skip;
    name->assign(key);
    value->assign(v);
    return LineKind::Entry;
}

}  // namespace

// An empty file gives an empty dictionary rather than null; null comes back only for an empty name
// or a file that cannot be opened. The caller owns the result and frees it with
// iniparser_freedict.
dictionary* iniparser_load(const char* file) {
    if (!file || !*file) {
        LogPrintf("%l3 iniparser_load: Empty input >> return NULL");
        return nullptr;
    }
    PlatFile opened;  // stdin is read, never closed
    FILE* f = stdin;
    if (std::string_view(file) == "-") {
        LogPrintf("%l3 iniparser_load: Got ini file name \"%s\" ==>> read from stdin", file);
    } else {
        opened.reset(std::fopen(file, "re"));
        f = opened.get();
        if (!f) {
            LogPrintf("%l0 iniparser_load: Failed to open ini file name \"%s\" (%d)", file, errno);
            return nullptr;
        }
    }
    auto d = std::make_unique<dictionary>();
    std::string raw, section, name, value;
    bool first = true;
    while (cm_next_line(f, &raw, kMaxLine)) {
        // A UTF-8 byte-order mark would hide the first line.
        if (first && raw.starts_with("\xEF\xBB\xBF")) raw.erase(0, 3);
        first = false;
        // Keys and values are C texts for the callers; a NUL ends the line.
        if (size_t nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);
        while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
        LogPrintf("%l4 iniparser_load: [%s]", raw.c_str());
        // parse_line tells comments, sections and entries apart by the first character, so the
        // leading blanks are dropped first.
        std::string_view line(raw);
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        switch (parse_line(line, &name, &value)) {
            case LineKind::Skip:
                break;
            case LineKind::Section:
                section = name;
                // The section name is stored as an entry without a value, and a repeated header
                // only resets that same entry.
                d->set(section, std::nullopt);
                break;
            case LineKind::Entry:
                // Before any header the section is empty, so the key becomes ":name".
                d->set(section + ":" + name, value);
                break;
        }
    }
    return d.release();
}

void iniparser_freedict(dictionary* d) { delete d; }

int iniparser_getsecnkeys(const dictionary* d, const char* section) {
    if (!d) return 0;
    int n = 0;
    d->each_in_section(section ? section : "", [&](const dictionary::Entry&) {
        ++n;
        return true;
    });
    return n;
}

// Returns the full "section:key" text of the n-th key, counting from 0, or null when the section
// has fewer keys. The pointer points into the dictionary's own storage.
const char* iniparser_getseckey(const dictionary* d, const char* section, int n) {
    if (!d || n < 0) return nullptr;
    const char* hit = nullptr;
    d->each_in_section(section ? section : "", [&](const dictionary::Entry& e) {
        if (n-- > 0) return true;
        hit = e.key.c_str();
        return false;
    });
    return hit;
}

// A section name finds its entry, but that entry has no value, so def comes back for it just as
// for a missing key.
const char* iniparser_getstring(const dictionary* d, const char* key, const char* def) {
    if (!d || !key) return def;
    const dictionary::Entry* e = d->find(key);
    return e && e->value ? e->value->c_str() : def;
}

int iniparser_set(dictionary* d, const char* key, const char* value) {
    if (!d || !key) return -1;
    // A null value stores an entry without a value, the same shape a section entry has.
    d->set(key, value ? std::optional<std::string>(value) : std::nullopt);
    return 0;
}

void iniparser_unset(dictionary* d, const char* key) {
    if (d && key) d->unset(key);
}

void iniparser_dump(const dictionary* d, void* file) {
    FILE* f = static_cast<FILE*>(file);
    if (!d || !f) return;
    for (const dictionary::Entry& e : d->entries) {
        if (e.value)
            std::fprintf(f, "[%s]=[%s]\n", e.key.c_str(), e.value->c_str());
        else
            std::fprintf(f, "[%s]=UNDEF\n", e.key.c_str());
    }
}

void iniparser_dump_ini(const dictionary* d, void* file) {
    FILE* f = static_cast<FILE*>(file);
    if (!d || !f) return;
    // Entries before the first section have the empty section name.
    d->each_in_section("", [&](const dictionary::Entry& e) {
        // Adding 1 skips the colon at the front of ":name".
        std::fprintf(f, "%s = %s\n", e.key.c_str() + 1, e.value ? e.value->c_str() : "");
        return true;
    });
    for (const dictionary::Entry& s : d->entries) {
        // Only keys that have no value and no colon count as section headers. Each header is
        // followed by its keys, with the "section:" prefix cut off.
        if (s.value || s.key.find(':') != std::string::npos) continue;
        std::fprintf(f, "\n[%s]\n", s.key.c_str());
        d->each_in_section(s.key, [&](const dictionary::Entry& e) {
            std::fprintf(f, "%s = %s\n", e.key.c_str() + s.key.size() + 1, e.value ? e.value->c_str() : "");
            return true;
        });
    }
}

void dictionary_dump(const dictionary* d, void* file) {
    FILE* f = static_cast<FILE*>(file);
    if (!d || !f) return;
    if (d->entries.empty()) {
        std::fprintf(f, "empty dictionary\n");
        return;
    }
    for (const dictionary::Entry& e : d->entries)
        std::fprintf(f, "%20s\t[%s]\n", e.key.c_str(), e.value ? e.value->c_str() : "UNDEF");
}
