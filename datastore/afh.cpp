/*
 * Sends text either to a stdio file or to a dedup object through the dedup client, depending on a
 * process-wide mode that AFH_SetMode must set before AFH_fopen. Each handle copies that mode when
 * it opens, so a later mode change does not affect handles already open. Callers open, write with
 * AFH_fprintf, optionally flush, and end with AFH_fclose, which also frees the handle. Dedup
 * objects open only for "w" and are named by the last component of the path.
 */
#include "datastore/afh.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "common/common.h"
#include "datastore/i2dedup_client2.h"

namespace {

// Size of each dedup handle's own buffer, into which one AFH_fprintf call is formatted before it
// is sent.
constexpr size_t kFormatBuffer = 0x20400;  // 132,096 bytes

struct AfhProcess {
    AfhMode mode = AfhMode::Files;
    char host[128] = "";  // 127 characters + NUL
    int port = 0;
};

AfhProcess& afh_state() {
    static AfhProcess s;
    return s;
}

void afh_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void afh_log(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    cm_vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    dedup_message(-1, text);
}

// A backslash is looked for first, so "a\b/c" yields "b/c" rather than "c".
const char* last_component(const char* path) {
    if (const char* b = std::strrchr(path, '\\')) return b + 1;
    if (const char* s = std::strrchr(path, '/')) return s + 1;
    return path;
}

}  // namespace

struct AFH {
    AfhMode kind = AfhMode::Files;
    FILE* stream = nullptr;
    std::unique_ptr<DedupClientStruct> dedup;
    bool open = false;
    std::unique_ptr<char[]> format_buffer;
};

void AFH_SetMode(AfhMode mode, const char* host, int port) {
    AfhProcess& s = afh_state();
    s.mode = mode;
    cm_copy_field(s.host, host ? host : "");
    s.port = port;
}

AfhMode AFH_GetMode() { return afh_state().mode; }

AFH* AFH_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    const AfhProcess& s = afh_state();
    auto h = std::make_unique<AFH>();
    // Copied here so that a later AFH_SetMode cannot switch an open handle between file and dedup
    // calls.
    h->kind = s.mode;
    if (s.mode == AfhMode::Files) {
        h->stream = std::fopen(path, mode);
        if (!h->stream) {
            afh_log("AFH: Failed to open file %s: %i", path, errno);
            return nullptr;
        }
        h->open = true;
        afh_log("AFH[%p]: successfully opened file %s. Mode: %s", static_cast<void*>(h.get()), path, mode);
        return h.release();
    }
    const char* name = last_component(path);
    afh_log("AFH: Opening dedup object %s. Mode: %s", name, mode);
    if (std::strcmp(mode, "w") != 0) {
        afh_log("AFH: Failed to open dedup object %s. mode %s", name, mode);
        return nullptr;
    }
    h->dedup = std::make_unique<DedupClientStruct>();
    h->format_buffer.reset(new char[kFormatBuffer]);
    h->dedup->host = s.host;
    h->dedup->port = s.port;
    // The client is closed before returning, and the unique_ptr then frees the handle, so no
    // half-open object remains.
    if (dedup_connect(h->dedup.get()) != 0 || dedup_start_send(h->dedup.get(), name, false) != 0) {
        dedup_close(h->dedup.get(), nullptr, nullptr, nullptr);
        afh_log("AFH: Failed to open dedup object %s. mode %s", name, mode);
        return nullptr;
    }
    h->open = true;
    afh_log("AFH[%p]: successfully opened dedup object %s. mode %s", static_cast<void*>(h.get()), name, mode);
    return h.release();
}

int AFH_fprintf(AFH* h, const char* format, ...) {
    if (!h || !h->open || !format) return -1;
    va_list ap;
    va_start(ap, format);
    int r;
    if (h->kind == AfhMode::Files) {
        r = std::vfprintf(h->stream, format, ap);
    } else {
        const size_t n = cm_vsnprintf(h->format_buffer.get(), kFormatBuffer, format, ap);
        // Success means all n formatted bytes were written; a short write reports -1.
        r = dedup_write(h->dedup.get(), h->format_buffer.get(), n) == n ? static_cast<int>(n) : -1;
    }
    va_end(ap);
    return r;
}

int AFH_fflush(AFH* h) {
    if (!h || !h->open) return -1;
    afh_log("AFH[%p]: fflush", static_cast<void*>(h));
    if (h->kind == AfhMode::Files) return std::fflush(h->stream) == 0 ? 0 : -1;
    return dedup_flush(h->dedup.get()) == 0 ? 0 : -1;
}

int AFH_fclose(AFH* h) {
    if (!h) return -1;
    // Owning the handle here deletes it on every return, even when it was no longer open.
    std::unique_ptr<AFH> owner(h);
    afh_log("AFH[%p]: fclose()", static_cast<void*>(h));
    if (!h->open) return -1;
    h->open = false;
    if (h->kind == AfhMode::Files) return std::fclose(h->stream) == 0 ? 0 : -1;
    // Only a client still sending is flushed; a flush error takes precedence over the close
    // result.
    const int flushed = h->dedup->state == DedupState::Sending ? dedup_flush(h->dedup.get()) : 0;
    const int closed = dedup_close(h->dedup.get(), nullptr, nullptr, nullptr);
    return flushed != 0 ? flushed : closed;
}
