// Names of list lines, written the same way by every analyser.
#include "analysers/analyser_io.h"

#include <cstdint>

size_t analyser_escape_name(const char* name, size_t n, char* out, size_t size) {
    // With no room at all nothing is written, not even the terminator; any other size leaves one
    // byte for it, so at most size - 1 bytes are produced.
    if (size == 0) return 0;
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        char esc[5];
        size_t len;
        if (c == '\\' || c == '"') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(c);
            len = 2;
        } else if (c < 0x20 || c == 0x7F) {
            // Three octal digits from the top: byte 0x0A gives 0, 1, 2, that is \012; byte 0x7F
            // gives 1, 7, 7, that is \177.
            esc[0] = '\\';
            esc[1] = static_cast<char>('0' + (c >> 6));
            esc[2] = static_cast<char>('0' + ((c >> 3) & 7));
            esc[3] = static_cast<char>('0' + (c & 7));
            len = 4;
        } else {
            esc[0] = static_cast<char>(c);
            len = 1;
        }
        if (len > size - 1 - o) break;  // cut before the escape, never inside
        std::memcpy(out + o, esc, len);
        o += len;
    }
    out[o] = '\0';
    return o;
}

size_t analyser_unescape_name(const char* line, size_t n, char* out, size_t size, size_t* out_len) {
    size_t o = 0;
    auto fail = [&] {
        if (size > 0) out[0] = '\0';
        if (out_len) *out_len = 0;
        return SIZE_MAX;
    };
    // Every failure empties out, sets *out_len to 0 and returns SIZE_MAX, so a caller never sees a
    // partial name.
    if (n == 0 || line[0] != '"' || size == 0) return fail();
    for (size_t i = 1; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '"') {
            out[o] = '\0';
            if (out_len) *out_len = o;
            return i + 1;
        }
        if (c < 0x20) return fail();  // never raw in a line
        if (c == '\\') {
            if (i + 1 < n && (line[i + 1] == '\\' || line[i + 1] == '"')) {
                c = static_cast<unsigned char>(line[++i]);
            } else if (i + 3 < n && line[i + 1] >= '0' && line[i + 1] <= '3') {
                unsigned v = 0;
                for (size_t k = 1; k <= 3; ++k) {
                    const char d = line[i + k];
                    if (d < '0' || d > '7') return fail();
                    v = v * 8 + static_cast<unsigned>(d - '0');
                }
                c = static_cast<unsigned char>(v);
                i += 3;
            } else {
                return fail();
            }
        }
        // Keeps one byte free for the terminator written at the closing quote.
        if (o + 1 >= size) return fail();
        out[o++] = static_cast<char>(c);
    }
    // The line ended without a closing quote.
    return fail();
}
