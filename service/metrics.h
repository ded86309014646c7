// The metrics endpoint of kl_vuza_main: the Prometheus text format of the
// shared connection table over HTTP, on the address of the setting
// [VUZA_Server] MetricsAddress (empty: off, the default). It only reads the
// table: no worker waits for it, and a record that changes while it is read
// shows a value of the moment.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/vuza_table.h"
#include "platform/platform.h"

// The mapped segments of the table as the master holds them.
struct MetricsTable {
    void* views[VUZA_MAX_SEGMENTS] = {};
    int slots = 0;  // slots 0..slots-1 are shown
};

// The table of the segments the master mapped (segs[0..VUZA_MAX_SEGMENTS-1]).
MetricsTable metrics_table_of(const PlatShm* segs, int slots);

// Remembers each session's byte count between two reads, to tell its
// current rate.
class MetricsRates {
public:
    // Bytes per second of the session in `slot` (worker `pid`) that has
    // moved `bytes` at time `now` (seconds, monotonic). 0 the first time a
    // session is seen; a read within half a second of the last one repeats
    // the last rate, so that close scrapes do not see noise.
    double update(int slot, int pid, int64_t bytes, double now);
    // Forgets sessions not seen by the last render.
    void sweep(const std::map<int, int>& seen_slots_to_pid);

private:
    struct Sample {
        int pid;
        int64_t bytes;
        double time;
        double rate;
    };
    std::map<int, Sample> samples_;
};

// Renders the text exposition of `table` (the service block counters and
// every slot in use). Label values from outside (user, client, command)
// are escaped and cut to 128 bytes; bytes outside printable ASCII show as '?'.
std::string metrics_render(const MetricsTable& table, MetricsRates* rates, double now);

// Parses "host:port" or "[ipv6]:port" (port 1..65535). 1 on success, 0 with
// the reason in errbuf.
int metrics_parse_address(const char* text, std::string* host, int* port, char* errbuf, size_t errbuf_size);

// The HTTP server on its own thread. It answers GET /metrics with 200 and
// the exposition, any other path with 404 and any other method with 405;
// requests are served one at a time with 5-second read and write time-outs,
// so that a slow client delays the metrics but never the service.
class MetricsServer {
public:
    // Starts when MetricsAddress of [VUZA_Server] in config_file is set;
    // logs and stays off when it is empty or cannot be served.
    MetricsServer(const char* config_file, const MetricsTable& table);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Stops serving and joins the thread; must run before the table is unmapped.
    void stop();
    // The port listened on, 0 when off.
    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
