// The text rules of the log: level settings, saveset tags and the names a
// log file takes at rotation and close. No state, no I/O.
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

bool is_tag_set(const char* tag) { return tag && *tag && std::strcmp(tag, "NULL") != 0; }

// Text after the last '.', when that '.' is not the first character.
std::string_view extension_of(std::string_view s) {
    size_t dot = s.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return s.substr(dot + 1);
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
    size_t slash = path.rfind('/');
    size_t file_start = slash == std::string_view::npos ? 0 : slash + 1;
    size_t us = path.rfind('_');
    if (us == std::string_view::npos || us < file_start) {
        // Not a name this module made; keep it.
        b.add(path);
        return b.finish();
    }
    std::string_view stem = path.substr(0, us);
    std::string_view rest = path.substr(us + 1);
    size_t dot = rest.find('.');
    std::string_view pid = rest.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot);
    if (ext.size() > 7) ext = ext.substr(0, 7);

    b.add(stem);
    if (com_mode) b.add("_com");
    if (is_tag_set(action)) {
        b.add("_");
        b.add(action);
    }
    b.add("_");
    b.add(pid);
    if (is_tag_set(saveset)) {
        b.add("_");
        b.add(saveset);
    }
    b.add(ext);
    return b.finish();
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
    std::string_view base;
    if (ext.size() <= 4) {
        base = tag.substr(0, tag.size() - ext.size() - 1);
        std::string_view ext2 = extension_of(base);
        if (!ext2.empty() && ext2.size() <= 4) base = base.substr(0, base.size() - ext2.size() - 1);
    }
    b.add(base);
    return b.finish();
}
