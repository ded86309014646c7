// Status texts and date formatting of the MTF analyser.
#include <cstring>

#include "analysers/mtf.h"
#include "common/bounded.h"
#include "common/log.h"

namespace {

struct StatusText {
    int code;
    const char* text;
};

// Searched in order by status_text, so each code needs exactly one entry here; codes not in the
// table get the generic text of their severity instead.
constexpr StatusText kStatusTexts[] = {
    {0, "Success, No error."},
    {1, "Warning."},
    {2, "Warning: Unknown MTF descriptor block ID."},
    {3, "Warning: Empty MTF descriptor block ID."},
    {4, "Warning: Invalid MTF descriptor block ID length."},
    {5, "Warning: Invalid MTF descriptor block checksum."},
    {6, "Warning: Invalid MTF descriptor block type."},
    {7, "Warning: Invalid MTF descriptor block control ID."},
    {8, "Warning: Empty MTF stream block ID."},
    {9, "Warning: Invalid MTF stream block checksum."},
    {51, "Error."},
    {52, "Error: Unknown MTF descriptor block ID."},
    {53, "Error: Invalid MTF descriptor block checksum."},
    {54, "Error: Invalid MTF descriptor block type."},
    {55, "Error: Invalid MTF descriptor block control ID."},
    {56, "Error: Invalid file name in FILE block."},
    {57, "Error: Empty MTF stream block ID."},
    {58, "Error: Invalid MTF stream block checksum."},
};

const char* status_text(int status) {
    for (const StatusText& s : kStatusTexts)
        if (s.code == status) return s.text;
    // Fallback for codes not in the table: 20 reads "Warning." and 60 reads "Error."; any negative
    // code also falls below MTF_ERROR and reads "Warning.".
    return status < MTF_ERROR ? "Warning." : "Error.";
}

}  // namespace

int FormatMTFErrMsg(int status, char* buf, size_t size) {
    const char* text = status_text(status);
    char full[128];  // longest text (49) + " (" + 11 digits + ")"
    // needed is the full text plus its terminator: for 53 the text is 45 characters, " (53)" adds
    // 5, so needed is 51.
    size_t needed = cm_snprintf(full, sizeof full, "%s (%d)", text, status) + 1;
    // The buffer is checked before anything is copied, so the caller gets the whole status text or
    // the notice, never a cut-off status text.
    if (!buf || size < needed) {
        char msg[96];
        cm_snprintf(msg, sizeof msg, "FormatMTFErrMsg:: Buffer size too small %d < %d", static_cast<int>(size),
                    static_cast<int>(needed));
        LogPrintf("%l0 %s", msg);
        if (buf && size > 0) cm_strlcpy(buf, msg, size);
        return 0;
    }
    cm_strlcpy(buf, full, size);
    return 1;
}

// The 40 packed bits are split across byte boundaries, so each field joins the low bits of one
// byte with the high bits of the next; no field is range-checked, so values print as decoded.
void mtf_format_date(const uint8_t p[5], char* out, size_t size) {
    // Bits, most significant first: 14 year, 4 month, 5 day, 5 hour,
    // 6 minute, 6 second.
    int year = (p[0] << 6) | (p[1] >> 2);
    int month = ((p[1] & 0x03) << 2) | (p[2] >> 6);
    int day = (p[2] >> 1) & 0x1F;
    int hour = ((p[2] & 0x01) << 4) | (p[3] >> 4);
    int minute = ((p[3] & 0x0F) << 2) | (p[4] >> 6);
    int second = p[4] & 0x3F;
    cm_snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
}
