// Pattern searches over lists of texts, with PCRE2.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/bounded.h"
#include "common/ll.h"
#include "common/log.h"
#include "common/sysutil.h"

namespace {

// Bounds the work of one match, so that no pattern (a nested quantifier over
// a long element) can keep a search busy without end. Generous enough for
// any sensible pattern on element-sized texts.
constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 10000;
// Largest text copied back over the caller's pattern.
constexpr size_t kCopyBackMax = 2048;

// One compiled pattern with its match data; frees everything on scope exit.
class Regex {
public:
    Regex() = default;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex() {
        pcre2_match_data_free(md_);
        pcre2_match_context_free(mc_);
        pcre2_code_free(code_);
    }

    // false (and the compile error logged) when the pattern is unusable.
    bool compile(const std::string& pattern) {
        int err = 0;
        PCRE2_SIZE off = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &err, &off, nullptr);
        if (!code_) {
            PCRE2_UCHAR text[256];
            if (pcre2_get_error_message(err, text, sizeof text) < 0) cm_strlcpy(reinterpret_cast<char*>(text), "?", 2);
            LogPrintf("%l0 PCRE compilation failed at offset %d: %s", static_cast<int>(off),
                      reinterpret_cast<char*>(text));
            return false;
        }
        md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
        mc_ = pcre2_match_context_create(nullptr);
        if (!md_ || !mc_) {
            LogPrintf("%l0 PCRE: out of memory for match data");
            return false;
        }
        pcre2_set_match_limit(mc_, kMatchLimit);
        pcre2_set_depth_limit(mc_, kDepthLimit);
        return true;
    }

    // pcre2_match's result: >= 0 matched, negative no match or an error
    // (a hit limit among them).
    int match(const char* text, size_t len) const {
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text), len, 0, 0, md_, mc_);
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
            PCRE2_UCHAR why[256];
            if (pcre2_get_error_message(rc, why, sizeof why) < 0) cm_strlcpy(reinterpret_cast<char*>(why), "?", 2);
            LogPrintf("%l2 PCRE match given up (%d): %s", rc, reinterpret_cast<char*>(why));
        }
        return rc;
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* md_ = nullptr;
    pcre2_match_context* mc_ = nullptr;
};

// An element's text: up to its first NUL, never past its size.
inline size_t elm_text_len(const void* elm) {
    return strnlen(static_cast<const char*>(elm), static_cast<size_t>(LL_NODE(elm)->size));
}

// Precision for "%.*s" of an element text.
inline int log_len(size_t len) { return len > 65536 ? 65536 : static_cast<int>(len); }

bool is_absent(const char* p) {
    if (!p) return true;
    for (; *p; ++p)
        if (*p != ' ' && *p != '\t') return false;
    return true;
}

// A search pattern as the caller may write it in a URL-safe form: an
// optional "uri://" prefix, %XX escapes. '+' stays a regex quantifier.
std::string prepare_pattern(const char* p) {
    constexpr std::string_view kUri = "uri://";
    std::string_view s(p);
    if (s.size() >= kUri.size() + 1 && s.substr(0, kUri.size()) == kUri) s.remove_prefix(kUri.size());
    std::string in(s);
    char* decoded = cm_url_decode(in.c_str(), 1);
    if (!decoded) return in;  // short of memory: keep the pattern as written
    std::string out(decoded);
    std::free(decoded);
    return out;
}

// A pattern slot of LL_search2: absent, usable, or broken (matches nothing).
struct Filter {
    bool present = false;
    bool usable = false;
    Regex re;

    void set(const char* pattern) {
        present = !is_absent(pattern);
        if (present) usable = re.compile(prepare_pattern(pattern));
    }
    bool matches(const char* text, size_t len) const { return usable && re.match(text, len) >= 0; }
};

}  // namespace

long LL_search2(LL* listp, LL* resultp, const char* include, const char* exclude, const char* mode) {
    if (!listp || !*listp) return 0;
    LL list = *listp;
    const bool rev = mode && std::strcmp(mode, "rev") == 0;
    Filter inc, exc;
    inc.set(include);
    exc.set(exclude);
    auto wanted = [&](const void* elm) {
        const char* text = static_cast<const char*>(elm);
        size_t len = elm_text_len(elm);
        return (!inc.present || inc.matches(text, len)) && !(exc.present && exc.matches(text, len));
    };

    if (resultp) {
        if (!*resultp) *resultp = ConsLL();
        for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e)) {
            if (!wanted(e)) continue;
            LogPrintf("%l3 Found process [%.*s]", log_len(elm_text_len(e)), static_cast<const char*>(e));
            uint64_t size = LL_NODE(e)->size;
            if (rev)
                InsFirstLLf(*resultp, size, e);
            else
                InsLastLLf(*resultp, size, e);
        }
        return SizeLL(*resultp);
    }

    for (void* e = FirstElmLL(list); IsElmLL(e);) {
        if (wanted(e)) {
            e = NextElmLL(e);
            continue;
        }
        LogPrintf("%l3 Remove process [%.*s]", log_len(elm_text_len(e)), static_cast<const char*>(e));
        e = DelElmNeLL(e);
    }
    if (rev) ReverseLL(list);
    return SizeLL(list);
}

char* pszLL_search(LL* listp, char* out, size_t out_size, const char* include, const char* exclude, const char* mode) {
    if (!out || out_size == 0) return out;
    LL found = ConsLL();
    LL_search2(listp, &found, include, exclude, mode);
    if (IsEmptyLL(found)) {
        out[0] = '\0';
    } else {
        void* first = FirstElmLL(found);
        cm_strlcpy(out, std::string_view(static_cast<const char*>(first), elm_text_len(first)), out_size);
    }
    DestLL(found);
    return out;
}

int i_LL_search(LL list, char* pattern, size_t pattern_size) {
    if (!list || !pattern || pattern_size == 0) return 0;
    std::string pat(pattern, strnlen(pattern, pattern_size));
    bool copy_back = false;
    if (!pat.empty() && pat.back() == '^') {
        pat.pop_back();
        copy_back = true;
    }
    Regex re;
    if (!re.compile(pat)) return 0;

    int result = 0;
    for (void* e = FirstElmLL(list); IsElmLL(e); e = NextElmLL(e)) {
        const char* text = static_cast<const char*>(e);
        size_t len = elm_text_len(e);
        if (len == 0) continue;
        int rc = re.match(text, len);
        LogPrintf("Return from regex: %d: [%.*s]", rc, log_len(len), text);
        if (rc >= 0) {
            result = 1;
            if (copy_back) {
                size_t room = pattern_size < kCopyBackMax ? pattern_size : kCopyBackMax;
                cm_strlcpy(pattern, std::string_view(text, len), room);
            }
            break;
        }
    }
    LogPrintf("LL_Search: Return: %d", result);
    return result;
}
