#include "common/cli.h"

int vuza_main(int argc, char** argv);

namespace {
constexpr const char* kHelp =
    "Usage: kl_vuza <PROC_NUM>\n"
    "The worker of the STP Service: serves the one client connection that\n"
    "kl_vuza_main handed to slot PROC_NUM of the shared connection table.\n"
    "It is not a standalone program; start kl_vuza_main instead.\n";
}

int main(int argc, char** argv) {
    if (int rc = cm_cli_standard(argc, argv, "kl_vuza", kHelp); rc >= 0) return rc;
    // The slot number is the only argument; a word that looks like an option
    // is a mistake of the caller ("-1" is a bad slot number, answered with
    // the usage text).
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && !(argv[i][1] >= '0' && argv[i][1] <= '9'))
            return cm_cli_usage_error("kl_vuza", "unknown option", argv[i]);
    return vuza_main(argc, argv);
}
