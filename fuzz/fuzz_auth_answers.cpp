// The two answers the login and authorization checks read from other
// programs: the output of the COM authorization command (first byte even)
// and the password service's message (first byte odd). Neither may read
// outside its input, and the results must keep their promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "worker/com_auth.h"
#include "worker/pass_caller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = false;
    if (!init) {
        EqualizeLogVars(-1, 0, false);  // logging off: the harness is about parsing
        init = true;
    }
    if (size < 2 || size > VUZA_COM_OUTPUT_MAX) return 0;
    const uint8_t* body = data + 2;
    const size_t len = size - 2;
    if ((data[0] & 1) == 0) {
        // Exactly len bytes, unterminated, so an over-read shows.
        std::unique_ptr<char[]> out(new char[len ? len : 1]);
        std::memcpy(out.get(), body, len);
        char answer[VUZA_AUTH_ANSWER_SIZE];
        int rc = vuza_com_parse_answer(out.get(), len, answer, sizeof answer);
        if (rc != 0 && rc != 1) std::abort();
        if (strnlen(answer, sizeof answer) >= sizeof answer) std::abort();
        // A small answer buffer is cut, never overrun.
        char small[1 + 16];
        size_t small_size = 1 + data[1] % 16;
        if (vuza_com_parse_answer(out.get(), len, small, small_size) != rc) std::abort();
        if (strnlen(small, small_size) >= small_size) std::abort();
        return 0;
    }
    PASS_PIPE_MSG msg;
    std::memset(&msg, 0, sizeof msg);
    std::memcpy(&msg, body, len < sizeof msg ? len : sizeof msg);
    static char reply[16384];
    int rc = vuza_pass_reply(&msg, reply, sizeof reply);
    if ((rc == 0) != (msg.status == 1)) std::abort();
    if (rc != 0) {
        size_t n = std::strlen(reply);
        if (n < 2 || reply[n - 2] != '\r' || reply[n - 1] != '\n') std::abort();
    }
    char small[1 + 32];
    size_t small_size = 1 + data[1] % 32;
    if (vuza_pass_reply(&msg, small, small_size) != rc) std::abort();
    if (strnlen(small, small_size) >= small_size) std::abort();
    return 0;
}
