// Fixtures of the engine tests: a private service layout (registry, system
// and service ini files, log, write/work/pipe directories), a connection
// record, loopback data connections and client threads.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/vuza_table.h"
#include "support/test_support.h"

namespace kltest {

using Bytes = std::vector<unsigned char>;

Bytes random_bytes(size_t n, uint64_t seed);
uint32_t zlib_adler(const Bytes& data);
Bytes read_bytes(const std::string& path);

// How a sending client ends.
enum class ClientEnd {
    Close,  // orderly close after the last byte
    Reset,  // waits until every byte is acknowledged, then resets the connection
    Stall,  // sends, then keeps the connection open without sending more
};

// One service layout below a temporary directory, the process log opened
// into it (levels up to 3), the current directory changed to write_dir.
// Everything is put back when it goes away.
class EngineEnv {
public:
    EngineEnv();
    ~EngineEnv();
    EngineEnv(const EngineEnv&) = delete;
    EngineEnv& operator=(const EngineEnv&) = delete;

    const std::string& root() const { return dir_.path(); }
    std::string write_dir, work_dir, pipe_dir, outside_dir;

    // The worker's record: 512 KiB blocks, min_free 1 byte, no size limit.
    VUZA_THREAD_INFO& rec() { return *rec_; }

    // Points [Pathes] gv_rw_work at dir (with a trailing '/').
    void set_work_dir(const std::string& dir);

    // A fresh loopback data connection: the engine end goes into the record,
    // the client end is returned (closed by the environment).
    int connect_data();
    // Hands the client end over to the caller, who closes it.
    int release_client();
    // Closes the engine end of the data connection (as the caller does).
    void close_data();

    // What arrived on the control connection so far.
    std::string control_text();
    // Sends text on the client end of the control connection (an ABOR), or
    // closes that end (a client that went away).
    void send_control(const std::string& text);
    void close_control_client();
    // The process log so far.
    std::string log_text() const;
    // The value of the last "<function>: adler32:<n>" log line, -1 if none.
    long long logged_adler(const char* function) const;

    // Client threads on the client end of the data connection.
    std::thread send_thread(int fd, const Bytes* data, ClientEnd end);
    std::thread recv_thread(int fd, Bytes* out);

private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> env_registry_, env_ini_;
    std::string old_cwd_;
    std::unique_ptr<VUZA_THREAD_INFO> rec_;
    int control_engine_ = -1, control_client_ = -1;
    int data_engine_ = -1, data_client_ = -1;
};

}  // namespace kltest
