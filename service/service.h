// kl_vuza_main: the master of the transfer service. It owns the shared
// connection table, accepts control connections and starts one worker per
// connection with the connection inherited.
#pragma once
#include <string>

struct MasterConfig {
    std::string config_file;  // the service ini file, handed down to the workers
    int port = 5021;
    std::string bind_address = "127.0.0.1";
    std::string bind_address6;  // derived from bind_address when empty
    bool ipv6_disabled = false;
    std::string shm_name = "VUZA_SHAREDMEM";
    int slots = 64;
    std::string bin_dir, work_dir, read_dir, write_dir;
    bool auth_on = false;
    std::string com_target;
    bool login_enabled = true;
    int kms_retry_count = 3;
    std::string worker_path;  // kl_vuza; found beside the master when empty
    int shutdown_grace = 30;  // seconds running workers get to finish at stop
};

// Reads [VUZA_Server] of `file` into cfg (defaults for what is missing).
// 1 on success, 0 with the reason in errbuf.
int master_read_config(const char* file, MasterConfig* cfg, char* errbuf, size_t errbuf_size);

// Runs the service until SIGTERM, SIGINT or SIGHUP, which all stop it the
// same way: no new connections, every worker asked (SIGTERM) to end its
// session after its running command, and after shutdown_grace seconds the
// remaining ones killed. Returns the process exit status.
int master_run(const MasterConfig& cfg);

// Entry of the kl_vuza_main program.
int master_main(int argc, char** argv);
