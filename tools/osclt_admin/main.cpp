// kl_osclt_admin: looks after a directory object store by hand: creates
// stores, lists stores, objects' records and data jobs. The server address
// is looked up in KL_OSCLT_SERVERS as the library does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bounded.h"
#include "common/cli.h"
#include "objectstoreclient/osclt.h"

namespace {

// Shown by cm_cli_standard for the help option; fail below gives the exit code 1 that this text
// lists for a refusal.
constexpr const char kHelp[] =
    "Usage: kl_osclt_admin <address> create-store <store> <mode 0..3> [capacity bytes]\n"
    "       kl_osclt_admin <address> stores\n"
    "       kl_osclt_admin <address> object <store> <object>\n"
    "       kl_osclt_admin <address> jobs <store>\n"
    "  <address> is looked up in KL_OSCLT_SERVERS (\"address=directory;...\").\n"
    "  Modes: 0 high only, 1 low only, 2 default high, 3 default low.\n"
    "  Exit code: 0 done, 1 the store refused (its error name is printed), 2 usage.\n";

// Reports a usage error under the program's name; its result is returned unchanged as the exit
// code.
int usage(const char* what, const char* arg) { return cm_cli_usage_error("kl_osclt_admin", what, arg); }

// A whole decimal number; false for anything else.
bool number(const char* text, uint64_t* out) {
    // Rejects the empty string, which strtoull would parse as 0 with end already on the
    // terminator.
    if (!*text) return false;
    // The whole text must be consumed: "12x" leaves end on 'x' and fails. A leading '-' is refused
    // because strtoull would turn "-1" into the largest uint64_t.
    char* end = nullptr;
    *out = std::strtoull(text, &end, 10);
    return *end == '\0' && text[0] != '-';
}

// Prints the store's error name for rc and gives exit code 1.
int fail(const char* what, int rc) {
    std::fprintf(stderr, "kl_osclt_admin: %s: %s\n", what, osClt_ErrorName(rc));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-negative result means cm_cli_standard handled the arguments itself and is the exit
    // code; a negative one lets the command run.
    if (int rc = cm_cli_standard(argc, argv, "kl_osclt_admin", kHelp); rc >= 0) return rc;
    // Every argument starting with '-' is refused, wherever it stands, so store and object names
    // cannot begin with '-'.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-') return usage("unknown option", argv[i]);
    if (argc < 3) return usage("missing", "<address> <command>");
    // The address is length-checked before cm_copy_field puts it into the fixed ServerAddress
    // field.
    if (std::strlen(argv[1]) > OSCLT_MAX_NAME) return usage("address too long:", argv[1]);
    const char* cmd = argv[2];
    osCltCommandSessionRequest req{};
    cm_copy_field(req.ServerAddress, argv[1]);
    osCltCommandSessionHandle s = nullptr;
    // The session is opened before the command is checked. Every branch below falls through to the
    // close at the end, so an unknown command still opens and closes a session.
    int rc = osCltCmd_OpenCommandSession(&req, &s);
    if (rc) return fail("open command session", rc);
    int result = 0;
    if (!std::strcmp(cmd, "create-store") && (argc == 5 || argc == 6)) {
        uint64_t mode = 0, capacity = 0;
        // Mode must be 0..3 as the help lists; capacity is optional and stays 0 when absent.
        if (!number(argv[4], &mode) || mode > 3 || (argc == 6 && !number(argv[5], &capacity))) {
            result = usage("bad mode or capacity:", argv[4]);
        } else if ((rc = osCltCmd_CreateObjectStore(s, argv[3], static_cast<int32_t>(mode), capacity))) {
            result = fail("create store", rc);
        }
    } else if (!std::strcmp(cmd, "stores") && argc == 3) {
        // One call with room for 256 stores; only the n entries the call reports are printed.
        std::vector<osCltObjectStore> stores(256);
        uint32_t n = 0;
        if ((rc = osCltCmd_ListObjectStores(s, nullptr, stores.data(), static_cast<uint32_t>(stores.size()), &n)))
            result = fail("list stores", rc);
        for (uint32_t i = 0; i < n; ++i)
            std::printf("%s mode %d capacity %llu used %llu\n", stores[i].Name, stores[i].BandwidthMode,
                        static_cast<unsigned long long>(stores[i].Capacity),
                        static_cast<unsigned long long>(stores[i].UsedBytes));
    } else if (!std::strcmp(cmd, "object") && argc == 5) {
        osCltObject obj{};
        // One byte beyond OSCLT_MAX_METADATA, so the metadata printed with %s has room for a
        // terminating null.
        std::vector<char> meta(OSCLT_MAX_METADATA + 1);
        if ((rc = osCltCmd_GetObjectInfo(s, argv[3], argv[4], &obj, meta.data(), meta.size())))
            result = fail("object", rc);
        else
            std::printf("size %llu\ntags %s\nmetadata %s\n", static_cast<unsigned long long>(obj.DataSize), obj.Tags,
                        meta.data());
    } else if (!std::strcmp(cmd, "jobs") && argc == 4) {
        osCltJobFilter filter{};
        // The context starts zeroed and is passed back on every call so the store can continue the
        // listing; pages of up to 100 jobs are fetched until it reports Complete.
        osCltListContext ctx{};
        std::vector<osCltDataJob> jobs(100);
        while (!ctx.Complete && result == 0) {
            uint32_t n = 0;
            if ((rc = osCltCmd_ListObjectDataJobs(s, argv[3], &filter, &ctx, jobs.data(),
                                                  static_cast<uint32_t>(jobs.size()), &n))) {
                // A failed page ends the loop with exit code 1; pages already printed stay on
                // standard output.
                result = fail("list jobs", rc);
                break;
            }
            for (uint32_t i = 0; i < n; ++i)
                std::printf("%llu %s %s status %d written %llu read %llu size %llu\n",
                            static_cast<unsigned long long>(jobs[i].JobId), jobs[i].ObjectKey,
                            jobs[i].Type == OSCLT_JOB_WRITE ? "write" : "read", jobs[i].Status,
                            static_cast<unsigned long long>(jobs[i].BytesWritten),
                            static_cast<unsigned long long>(jobs[i].BytesRead),
                            static_cast<unsigned long long>(jobs[i].DataSize));
        }
    } else {
        // Also reached by a known command with the wrong count, e.g. "stores x" with argc 4.
        result = usage("unknown command or wrong argument count:", cmd);
    }
    // Reached on every path once the session opened, so it is closed exactly once.
    osCltCmd_CloseCommandSession(s);
    return result;
}
