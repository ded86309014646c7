// List searches with outside patterns: the first three lines are the include,
// exclude and i_LL_search patterns, the rest are list elements. Catches
// crashes in pattern preparation and runaway matches (as time-outs).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/ll.h"
#include "common/log.h"

namespace {
std::string_view next_line(std::string_view* rest) {
    size_t nl = rest->find('\n');
    std::string_view line = rest->substr(0, nl);
    rest->remove_prefix(nl == std::string_view::npos ? rest->size() : nl + 1);
    return line;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        EqualizeLogVars(-1, 0, false);  // no log lines while fuzzing
        return true;
    }();
    (void)quiet;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string include(next_line(&in)), exclude(next_line(&in)), single(next_line(&in));

    LL list = ConsLL();
    while (!in.empty()) {
        std::string_view e = next_line(&in);
        // Elements without a terminating NUL must be read within their size.
        if (!e.empty()) InsLastLLf(list, e.size(), e.data());
    }
    LL found = nullptr;
    LL_search2(&list, &found, include.c_str(), exclude.c_str(), "rev");
    char out[64];
    pszLL_search(&list, out, sizeof out, include.c_str(), nullptr, nullptr);
    LL_search2(&list, nullptr, include.c_str(), exclude.c_str(), nullptr);

    char pattern[2048];
    size_t n = single.size() < sizeof pattern - 1 ? single.size() : sizeof pattern - 1;
    std::memcpy(pattern, single.data(), n);
    pattern[n] = '\0';
    i_LL_search(found, pattern, sizeof pattern);

    DestLL(found);
    DestLL(list);
    return 0;
}
