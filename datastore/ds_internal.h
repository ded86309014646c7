// State shared by the configuration and the saveset operations of the data
// store layer inside one worker process.
#pragma once
#include <cstdint>

struct DsState {
    char host[128] = {};  // dedup or Catalyst server
    int dedup_port = 0;
    uint16_t cmd_port = 0;   // Catalyst ports from the device name
    uint16_t data_port = 0;
    char user[257] = {};      // Catalyst credentials from the device name
    char password[257] = {};
    bool trailing_plus = false;  // the device name ended in '+': low-bandwidth sessions
    char media_file[1024] = {};  // <vuza_conf>/<device>.ini
    int64_t configured_size = 0;  // a positive size of the medium (no reserve)
};

DsState& ds_state();

// Space that may still be written on the current channel's medium (the
// reserve rule, or for a positive size the volume's free bytes capped by it).
int64_t ds_space_now(const char* directory);

// Forgets the current channel and the process-wide state (tests).
void ds_reset_for_test();
