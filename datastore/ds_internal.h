// State shared by the configuration and the saveset operations of the data
// store layer inside one worker process.
#pragma once
#include <cstddef>
#include <cstdint>

struct DsState {
    char host[128] = {};  // dedup or Catalyst server
    int dedup_port = 0;
    uint16_t cmd_port = 0;  // Catalyst ports from the device name
    uint16_t data_port = 0;
    char user[257] = {};  // Catalyst credentials from the device name
    char password[257] = {};
    bool trailing_plus = false;   // the device name ended in '+': low-bandwidth sessions
    char media_file[1024] = {};   // <vuza_conf>/<device>.ini
    int64_t configured_size = 0;  // a positive size of the medium (no reserve)
};

DsState& ds_state();

// The connection data a device name carries after its first '+' (the name
// without a trailing '+'): a dedup store ("host+port", "+TQ4://host:port+")
// or a Catalyst store ("+SO://user:pass@host:cmd/data+store+", URL-coded or
// not). Pure: no connection is made. 0, or -1 with the reason in err.
struct DsDeviceAddress {
    int kind = 0;  // DS_KIND_DEDUP or DS_KIND_CATALYST
    char host[128] = {};
    int port = 0;  // dedup
    uint16_t cmd_port = 0;
    uint16_t data_port = 0;
    char user[257] = {};
    char password[257] = {};
    char store[256] = {};
};
int ds_parse_connection(const char* name, DsDeviceAddress* out, char* err, size_t err_size);

// Space that may still be written on the current channel's medium (the
// reserve rule, or for a positive size the volume's free bytes capped by it).
int64_t ds_space_now(const char* directory);

// Forgets the current channel and the process-wide state (tests).
void ds_reset_for_test();
