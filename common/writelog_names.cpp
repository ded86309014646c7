// The text rules of the log: level settings, saveset tags and the names a
// log file takes at rotation and close. No state, no I/O.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/bounded.h"
#include "common/log.h"

namespace {

// Bounded string builder over a caller's buffer; remembers whether anything
// was cut so that a name is never used half built.
class NameBuilder {
public:
    NameBuilder(char* out, size_t size) : out_(out), size_(size) {
        if (size_) out_[0] = '\0';
        ok_ = size_ > 0;
    }
    void add(std::string_view s) {
        if (!ok_ || s.empty()) return;
        if (len_ + s.size() >= size_) {
            ok_ = false;
            return;
        }
        std::memcpy(out_ + len_, s.data(), s.size());
        len_ += s.size();
        out_[len_] = '\0';
    }
    int finish() {
        if (!ok_ && size_) out_[0] = '\0';
        return ok_ ? 1 : 0;
    }

private:
    char* out_;
    size_t size_;
    size_t len_ = 0;
    bool ok_;
};

// A closing or numbered name must fit into one file-name component
// (NAME_MAX), or the rename fails and file logging ends.
constexpr size_t kNameMax = 255;
constexpr size_t kPidRoom = 10;     // digits of any process id
constexpr size_t kNumberRoom = 11;  // ".%05u" of any rotation counter
constexpr size_t kSuffixMax = 10;   // two extensions of 1 to 4 characters, dots included
constexpr size_t kHashText = 9;     // "~" and 8 hexadecimal digits

bool is_tag_set(const char* tag) { return tag && *tag && std::strcmp(tag, "NULL") != 0; }

// Text after the last '.', when that '.' is not the first character.
std::string_view extension_of(std::string_view s) {
    size_t dot = s.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return s.substr(dot + 1);
}

// Splits a saveset tag into its stem and a suffix of up to two extensions of
// 1 to 4 characters (the family rule): "host.full.cpio" -> "host" + ".full.cpio".
void split_suffix(std::string_view tag, std::string_view* stem, std::string_view* suffix) {
    *stem = tag;
    for (int i = 0; i < 2; ++i) {
        std::string_view ext = extension_of(*stem);
        if (ext.empty() || ext.size() > 4) break;
        *stem = stem->substr(0, stem->size() - ext.size() - 1);
    }
    *suffix = tag.substr(stem->size());
}

uint32_t fnv1a(std::string_view s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// The parts of a log path "<dir>/<module>_<pid>.<ext>" that a closing name
// is built from. False when the path has no '_' in its file name.
struct LogPathParts {
    std::string_view stem, pid, ext;
    size_t file_start = 0;
};
bool split_log_path(std::string_view path, LogPathParts* parts) {
    size_t slash = path.rfind('/');
    parts->file_start = slash == std::string_view::npos ? 0 : slash + 1;
    size_t us = path.rfind('_');
    if (us == std::string_view::npos || us < parts->file_start) return false;
    parts->stem = path.substr(0, us);
    std::string_view rest = path.substr(us + 1);
    size_t dot = rest.find('.');
    parts->pid = rest.substr(0, dot);
    parts->ext = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot);
    if (parts->ext.size() > 7) parts->ext = parts->ext.substr(0, 7);
    return true;
}

// Room for the saveset tag in a closing name, with a rotation number added.
// It depends only on module, com mode, action and extension, never on the
// process id, so every process shortens a tag the same way.
size_t tag_room(const LogPathParts& p, bool com_mode, const char* action) {
    size_t used = (p.stem.size() - p.file_start) + (com_mode ? 4 : 0) + 1 + kPidRoom + 1 + kNumberRoom + p.ext.size();
    if (is_tag_set(action)) used += 1 + std::strlen(action);
    size_t least = kSuffixMax + kHashText + 8;
    return used + least > kNameMax ? least : kNameMax - used;
}

// The tag as it appears in a file name: unchanged when it fits; otherwise
// its stem is cut and followed by "~" and a hash of the whole stem (so that
// two long names stay apart), and its extensions are kept (so that the
// family rule still sees them). A shortened stem is always exactly
// room - kSuffixMax long and an unchanged one shorter, so the two never meet.
std::string name_tag(std::string_view tag, size_t room) {
    std::string_view stem, suffix;
    split_suffix(tag, &stem, &suffix);
    if (stem.size() + kSuffixMax < room) return std::string(tag);
    char hash[kHashText + 1];
    cm_snprintf(hash, sizeof hash, "~%08x", fnv1a(stem));
    std::string out(stem.substr(0, room - kSuffixMax - kHashText));
    out += hash;
    out += suffix;
    return out;
}

}  // namespace

int32_t cm_log_parse_levels(const char* value) {
    const char* v = value ? value : "";
    errno = 0;
    char* end = nullptr;
    long number = std::strtol(v, &end, 10);
    if (end != v && errno == 0 && number == -1) return -1;

    size_t len = std::strlen(v);
    if (len <= 1) {
        // A highest level: bits 0..n. A non-digit reads as 0.
        int top = (len == 1 && v[0] >= '0' && v[0] <= '9') ? v[0] - '0' : 0;
        return static_cast<int32_t>((1u << (top + 1)) - 1);
    }
    // A list of levels; errors are always wanted.
    uint32_t mask = 1;
    for (const char* p = v; *p; ++p)
        if (*p >= '0' && *p <= '9') mask |= 1u << (*p - '0');
    return static_cast<int32_t>(mask);
}

void cm_log_saveset_tag(const char* name, char* out, size_t size) {
    if (!out || size == 0) return;
    char tag[255];  // 254 characters and the terminator
    cm_strlcpy(tag, name ? name : "", sizeof tag);
    for (char* p = tag; *p; ++p)
        if (*p == '\\') *p = '/';
    // Collapse runs of '/' so that "a//b" and "a/b" name the same family.
    size_t w = 0;
    for (size_t r = 0; tag[r]; ++r) {
        if (tag[r] == '/' && w > 0 && tag[w - 1] == '/') continue;
        tag[w++] = tag[r];
    }
    tag[w] = '\0';
    for (char* p = tag; *p; ++p)
        if (*p == '/') *p = '-';
    cm_strlcpy(out, tag, size);
}

int cm_log_closing_name(const char* log_path, bool com_mode, const char* action, const char* saveset, char* out,
                        size_t size) {
    NameBuilder b(out, size);
    std::string_view path(log_path ? log_path : "");
    LogPathParts p;
    if (!split_log_path(path, &p)) {
        // Not a name this module made; keep it.
        b.add(path);
        return b.finish();
    }
    b.add(p.stem);
    if (com_mode) b.add("_com");
    if (is_tag_set(action)) {
        b.add("_");
        b.add(action);
    }
    b.add("_");
    b.add(p.pid);
    if (is_tag_set(saveset)) {
        b.add("_");
        b.add(name_tag(saveset, tag_room(p, com_mode, action)));
    }
    b.add(p.ext);
    return b.finish();
}

int cm_log_family_key(const char* log_path, bool com_mode, const char* action, const char* saveset, char* out,
                      size_t size) {
    NameBuilder b(out, size);
    std::string base(std::strlen(saveset ? saveset : "") + 1, '\0');
    LogPathParts p;
    if (!is_tag_set(action) || !cm_log_family_base(saveset, base.data(), base.size()) ||
        !split_log_path(log_path ? log_path : "", &p)) {
        b.finish();
        return 0;
    }
    std::string shown = name_tag(saveset, tag_room(p, com_mode, action));
    std::string_view stem, suffix;
    split_suffix(shown, &stem, &suffix);
    b.add(stem);
    return b.finish();
}

int cm_log_family_member(const char* file_name, const char* prefix, const char* key, const char* ext) {
    std::string_view name(file_name ? file_name : ""), pre(prefix ? prefix : ""), k(key ? key : ""), e(ext ? ext : "");
    if (k.empty() || !name.starts_with(pre)) return 0;
    name.remove_prefix(pre.size());
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits >= name.size() || name[digits] != '_') return 0;
    name.remove_prefix(digits + 1);
    if (!name.ends_with(e) || name.size() == e.size()) return 0;
    std::string_view tag = name.substr(0, name.size() - e.size());
    // Only a closing name of this family: its tag has the same stem and at
    // least one extension. A rotated part (".00003" before the extension)
    // or another saveset whose name merely contains the stem is no member.
    std::string_view stem, suffix;
    split_suffix(tag, &stem, &suffix);
    return stem == k && !suffix.empty() ? 1 : 0;
}

int cm_log_numbered_name(const char* name, unsigned n, char* out, size_t size) {
    NameBuilder b(out, size);
    std::string_view s(name ? name : "");
    size_t slash = s.rfind('/');
    size_t file_start = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = s.rfind('.');
    if (dot == std::string_view::npos || dot < file_start) dot = s.size();
    char num[16];  // "." and up to 10 digits
    cm_snprintf(num, sizeof num, ".%05u", n);
    b.add(s.substr(0, dot));
    b.add(num);
    b.add(s.substr(dot));
    return b.finish();
}

int cm_log_family_base(const char* saveset_tag, char* out, size_t size) {
    NameBuilder b(out, size);
    std::string_view tag(saveset_tag ? saveset_tag : "");
    std::string_view ext = extension_of(tag);
    if (ext.empty() || ext == "data") {
        b.finish();
        return 0;
    }
    // A long extension leaves no base, and an empty base would match every
    // log of the command: such a saveset starts a log of its own.
    std::string_view base, suffix;
    split_suffix(tag, &base, &suffix);
    if (ext.size() > 4 || base.empty()) {
        b.finish();
        return 0;
    }
    b.add(base);
    return b.finish();
}
