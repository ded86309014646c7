// The media-server client library, loaded with dlopen so that another
// implementation can be dropped in by configuration.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "common/bounded.h"
#include "common/log.h"
#include "media/media.h"
#include "platform/platform.h"

namespace {

// Loads the media-server library with dlopen and resolves one function per name in KMS_OP_NAMES
// into g_ops. kms_call then sends each operation through that table. A load replaces any earlier
// library, and the table is filled only when every name resolves. While nothing is loaded, each
// call fails with the text kept in g_load_error.
constexpr int kOps = static_cast<int>(KmsOp::Count);

void* g_handle = nullptr;
KmsOperation g_ops[kOps] = {};
// kms_call copies this into the reply when no library is loaded, so a failed load explains every
// later failure.
char g_load_error[KMS_REPLY_MSG_SIZE] = "No media-server library is loaded.";

// A text field must end inside the field; one that does not is cut and the
// reply made a failure, so nobody reads past it.
bool terminated(char* field, size_t size) {
    if (memchr(field, '\0', size)) return true;
    // size must be at least 1; the last byte is overwritten to end the text.
    field[size - 1] = '\0';
    return false;
}

}  // namespace

const char* kms_default_library_path() {
    // Beside the installed programs (<prefix>/sbin/../<libdir>/kl-stp), or,
    // in a build tree, where the build puts it; the first that exists.
    static char path[4096];
    // The path is worked out once and cached; later calls return the same result even if the files
    // change.
    if (path[0]) return path;
    char exe[4096];
    plat_exe_dir(exe, sizeof exe);
    const char* tails[] = {"/../" KL_KMS_LIBDIR "/kl-stp/libkms_sim.so", "/../tools/kms_sim/libkms_sim.so"};
    for (const char* tail : tails) {
        cm_snprintf(path, sizeof path, "%s%s", exe, tail);
        if (access(path, R_OK) == 0) return path;
    }
    // When no candidate is readable, the installed location is returned, so the load error names
    // that path.
    cm_snprintf(path, sizeof path, "%s%s", exe, tails[0]);
    return path;
}

int kms_load_library(const char* path, char* errbuf, size_t errbuf_size) {
    // Unloading first means a failed load leaves no library in place.
    kms_unload_library();
    if (!path || !*path) path = kms_default_library_path();
    // RTLD_NOW resolves every symbol at load time instead of at first call; RTLD_LOCAL keeps the
    // library's symbols from other libraries.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        cm_snprintf(g_load_error, sizeof g_load_error, "Media-server library %s cannot be loaded: %s", path,
                    why ? why : "unknown error");
        return cm_fail(errbuf, errbuf_size, "kms_load_library", "%s", g_load_error);
    }
    // Filled in a local table so g_ops is never left half set.
    KmsOperation ops[kOps] = {};
    for (int i = 0; i < kOps; ++i) {
        dlerror();
        ops[i] = reinterpret_cast<KmsOperation>(dlsym(handle, KMS_OP_NAMES[i]));
        if (!ops[i]) {
            cm_snprintf(g_load_error, sizeof g_load_error, "Media-server library %s lacks the operation %s", path,
                        KMS_OP_NAMES[i]);
            dlclose(handle);
            return cm_fail(errbuf, errbuf_size, "kms_load_library", "%s", g_load_error);
        }
    }
    g_handle = handle;
    std::memcpy(g_ops, ops, sizeof g_ops);
    LogPrintf("%l3 kms_load_library: loaded %s", path);
    return 0;
}

bool kms_library_loaded() { return g_handle != nullptr; }

void kms_unload_library() {
    if (g_handle) dlclose(g_handle);
    g_handle = nullptr;
    std::memset(g_ops, 0, sizeof g_ops);
    cm_strlcpy(g_load_error, "No media-server library is loaded.", sizeof g_load_error);
}

int kms_call(KmsOp op, BCK_MESSAGE* msg) {
    int i = static_cast<int>(op);
    // A null message or an operation outside the table returns 0 without touching msg.
    if (!msg || i < 0 || i >= kOps) return 0;
    if (!g_handle) {
        msg->ReplyCode = KMS_RC_FAILURE;
        cm_copy_field(msg->ReplyMsg, g_load_error);
        return 0;
    }
    int result = g_ops[i](msg);
    const char* bad = nullptr;
    // Every field is checked and cut if needed; when several are bad, the last one checked is the
    // one named.
    if (!terminated(msg->ReplyMsg, sizeof msg->ReplyMsg)) bad = "ReplyMsg";
    switch (op) {
        case KmsOp::GetLabel:
            if (!terminated(msg->TapeLabel, sizeof msg->TapeLabel)) bad = "tape label";
            if (!terminated(msg->TapeInfo, sizeof msg->TapeInfo)) bad = "tape info";
            if (!terminated(msg->CreationDate, sizeof msg->CreationDate)) bad = "creation date";
            break;
        case KmsOp::ReadTapeTrailer:
            if (!terminated(msg->NextTapeLabel, sizeof msg->NextTapeLabel)) bad = "next tape label";
            break;
        case KmsOp::ReadDirEntry:
            if (!terminated(msg->TapeInfo, sizeof msg->TapeInfo)) bad = "entry information";
            if (!terminated(msg->SavesetName, sizeof msg->SavesetName)) bad = "saveset name";
            break;
        default:
            break;
    }
    // A bad field turns the reply into a failure, and 0 is returned instead of the library's
    // result.
    if (bad) {
        msg->ReplyCode = KMS_RC_FAILURE;
        cm_snprintf(msg->ReplyMsg, sizeof msg->ReplyMsg, "Media-server library: %s of %s is not terminated.", bad,
                    KMS_OP_NAMES[i]);
        LogPrintf("%l0 kms_call: %s", msg->ReplyMsg);
        return 0;
    }
    return result;
}
