/*
 * Implements the bounded helpers: the append and the const char* copy build on the string_view
 * copy, the formatters on vsnprintf, and every result is clamped to the given size.
 */
#include "common/bounded.h"

#include <cstdio>
#include <cstring>

size_t cm_strlcpy(char* dst, std::string_view src, size_t size) {
    if (size > 0) {
        // Takes at most size-1 bytes: size 4 and "hello" store "hel" and return 5, so a result of
        // size or more means truncation.
        size_t n = src.size() < size - 1 ? src.size() : size - 1;
        if (n) std::memcpy(dst, src.data(), n);
        dst[n] = '\0';
    }
    return src.size();
}

size_t cm_strlcpy(char* dst, const char* src, size_t size) {
    return cm_strlcpy(dst, std::string_view(src ? src : ""), size);
}

size_t cm_strlcat(char* dst, const char* src, size_t size) {
    size_t used = strnlen(dst, size);
    // With no terminator within size, dst is left as it is and the needed length is still
    // reported.
    if (used == size) return size + std::strlen(src ? src : "");
    return used + cm_strlcpy(dst + used, src, size - used);
}

size_t cm_vsnprintf(char* dst, size_t size, const char* fmt, va_list ap) {
    if (size == 0) return 0;
    int n = std::vsnprintf(dst, size, fmt, ap);
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
    // Unlike vsnprintf, this returns what was stored: size 4 and "hello" give 3.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

size_t cm_snprintf(char* dst, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = cm_vsnprintf(dst, size, fmt, ap);
    va_end(ap);
    return n;
}

void cm_set_error(char* errbuf, size_t errbuf_size, const char* fmt, ...) {
    if (!errbuf || errbuf_size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    cm_vsnprintf(errbuf, errbuf_size, fmt, ap);
    va_end(ap);
}
