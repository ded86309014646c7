// Replies of a media-server library and the argument texts the media path
// splits: any record content, any text. The analysis must never read past a
// field, and the tokenizers must hand back tokens of the text only.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "media/media.h"
#include "transfer/engine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EqualizeLogVars(-1, 0, false);  // no log lines while fuzzing
    // An end of media starts a tape change that waits for the operator
    // without limit; here the client is gone, so it gives up at its first
    // (shortened) poll, and the registry it writes is a scratch one.
    static char reg[] = "/tmp/fuzz_kms_reply.XXXXXX";
    if (!mkdtemp(reg)) abort();
    setenv("KL_REGISTRY_ROOT", reg, 1);
    setenv("KL_WAIT_KMS_EOM_POLL_MS", "1", 1);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    close(sv[1]);
    static VuzaWatch gone;
    gone.control_fd = sv[0];
    kms_set_wait_watch(&gone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int phase = data[0] % 32;
    const char delim = static_cast<char>(data[1]);
    data += 2;
    size -= 2;

    BCK_MESSAGE msg;
    std::memset(&msg, 0, sizeof msg);
    std::memcpy(&msg, data, size < sizeof msg ? size : sizeof msg);
    msg.Buffer = nullptr;
    int r = Ana_stat(&msg, phase, 0);
    if (r > 0 || r < -7) abort();

    std::string text(reinterpret_cast<const char*>(data), size);
    size_t total = 0;
    for (const char* t = kms_strtok(text.c_str(), delim); t; t = kms_strtok(nullptr, delim)) {
        total += std::strlen(t) + 1;
        if (total > text.size() + 1) abort();
    }
    total = 0;
    for (const char* t = kms_strrtok(text.c_str(), delim); t; t = kms_strrtok(nullptr, delim)) {
        total += std::strlen(t) + 1;
        if (total > text.size() + 1) abort();
    }
    char label[KMS_TAPE_LABEL_SIZE];
    std::memcpy(label, msg.TapeLabel, sizeof label);
    substitute_last5(label, static_cast<int>(msg.ReplyCode));
    return 0;
}
