// Bounded text helpers used by every module: one copy, one append and one
// formatter into fixed-size fields, so that no caller writes past a field or
// leaves it unterminated.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string_view>

// Copies at most size-1 bytes of src into dst and always terminates it
// (when size > 0). Returns the length src would have needed.
size_t cm_strlcpy(char* dst, const char* src, size_t size);
size_t cm_strlcpy(char* dst, std::string_view src, size_t size);

// Appends src to the terminated text in dst within size bytes. Returns the
// length the whole text would have needed.
size_t cm_strlcat(char* dst, const char* src, size_t size);

// printf into dst within size bytes, always terminated; never fails.
// Returns the number of bytes written (without the terminator).
size_t cm_snprintf(char* dst, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
size_t cm_vsnprintf(char* dst, size_t size, const char* fmt, va_list ap);

// The error-text convention of the library: functions take (errbuf, errbuf_size)
// last and fill it through this one helper. A null errbuf is allowed.
void cm_set_error(char* errbuf, size_t errbuf_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Copies into a fixed-size array field: cm_strlcpy(field, src, sizeof field).
template <size_t N>
inline size_t cm_copy_field(char (&field)[N], std::string_view src) {
    return cm_strlcpy(field, src, N);
}
