// Names of list lines, written the same way by every analyser.
#include "analysers/analyser_io.h"

size_t analyser_escape_name(const char* name, size_t n, char* out, size_t size) {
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
