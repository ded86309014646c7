/*
 * Entry point of the service: cm_cli_standard gets the arguments first with kHelp as its help
 * text, and only when it returns a negative value does master_main parse them itself, read the
 * configuration and run the service.
 */
#include "common/cli.h"
#include "service/service.h"

namespace {
constexpr const char* kHelp =
    "Usage: kl_vuza_main [--config FILE] [--port N]\n"
    "Starts the STP Service: listens for backup clients and serves each\n"
    "connection with a kl_vuza worker. SIGTERM or SIGINT stops it after the\n"
    "running transfers had ShutdownGrace seconds to finish.\n"
    "  --config FILE  service ini file (section [VUZA_Server]); default: the\n"
    "                 registry value VUZA_INI below $KL_REGISTRY_ROOT\n"
    "  --port N       listen port (overrides Port of the ini file)\n"
    "  --help         this text\n"
    "  --version      the release and build\n";
}

int main(int argc, char** argv) {
    // Any result of 0 or more is the process exit code.
    if (int rc = cm_cli_standard(argc, argv, "kl_vuza_main", kHelp); rc >= 0) return rc;
    return master_main(argc, argv);
}
