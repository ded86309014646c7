// Tokenizers and the label helper of the media-server path.
#include <cstring>

#include "common/bounded.h"
#include "common/log.h"
#include "media/media.h"

namespace {

constexpr size_t kStrtokMax = 32767;
char g_tok[kStrtokMax + 1];
size_t g_tok_len = 0;
size_t g_tok_pos = 1;  // past the end: nothing left

constexpr size_t kStrrtokMax = 131068;
char g_rtok[kStrrtokMax + 1];
size_t g_rtok_end = 0;    // end of the part not yet returned
bool g_rtok_done = true;  // the start has been passed

}  // namespace

// Splits a copy of text, cut to 32767 characters and kept in the statics, so a null text goes on
// from the last call. Unlike strtok, neighbouring separators give an empty token: "a::b" on ':'
// yields "a", "", "b", then null.
const char* kms_strtok(const char* text, char c) {
    if (text) {
        g_tok_len = strnlen(text, kStrtokMax);
        std::memcpy(g_tok, text, g_tok_len);
        g_tok[g_tok_len] = '\0';
        g_tok_pos = 0;
    }
    if (g_tok_pos > g_tok_len) {
        LogPrintf("%l6 kms_strtok() Returning NULL");
        return nullptr;
    }
    char* token = g_tok + g_tok_pos;
    char* end = static_cast<char*>(std::memchr(token, c, g_tok_len - g_tok_pos));
    // With c '\0' the rest is one token, since the copy holds no '\0' before its end.
    if (end && c != '\0') {
        *end = '\0';
        g_tok_pos = static_cast<size_t>(end - g_tok) + 1;
    } else {
        g_tok_pos = g_tok_len + 1;
    }
    LogPrintf("%l6 kms_strtok() Returning [%s]", token);
    return token;
}

// Hands out fields from the right after dropping one trailing newline and any trailing separators:
// "a:b:\n" on ':' yields "b", then "a", then null with an error logged.
const char* kms_strrtok(const char* text, char c) {
    if (text) {
        // Measures one past the limit so that a text longer than the limit is told apart from one
        // exactly at it.
        size_t len = strnlen(text, kStrrtokMax + 1);
        if (len > kStrrtokMax) {
            len = std::strlen(text);
            LogPrintf("%l0 error: kms_strrtok(): String too long %d (length) > %d (max.) ! Returning NULL!",
                      static_cast<int>(len), static_cast<int>(kStrrtokMax));
            g_rtok_done = true;
            return nullptr;
        }
        std::memcpy(g_rtok, text, len);
        if (len > 0 && g_rtok[len - 1] == '\n') --len;
        while (len > 0 && g_rtok[len - 1] == c) --len;
        g_rtok[len] = '\0';
        g_rtok_end = len;
        g_rtok_done = false;
    }
    if (g_rtok_done) {
        LogPrintf("%l0 error: kms_strrtok() called but no valid result! Returning NULL!");
        return nullptr;
    }
    size_t i = g_rtok_end;
    while (i > 0 && g_rtok[i - 1] != c) --i;
    const char* token = g_rtok + i;
    if (i == 0) {
        g_rtok_done = true;
    } else {
        g_rtok[i - 1] = '\0';
        g_rtok_end = i - 1;
    }
    return token;
}

// Overwrites the label's last five characters with n as zero-padded digits: "TAPE00012" with 37
// becomes "TAPE00037".
void substitute_last5(char (&label)[KMS_TAPE_LABEL_SIZE], int n) {
    size_t len = strnlen(label, sizeof label);
    if (len < 5) {
        // The label is printed only when it ends inside the field.
        LogPrintf("%l0 substitute_last5: ERROR: strlen(c_instr[%s]) < 5 !", len < sizeof label ? label : "");
        return;
    }
    if (len == sizeof label) len = sizeof label - 1;  // an unterminated label is cut to the field
    cm_snprintf(label + len - 5, sizeof label - (len - 5), "%05d", n);
}
