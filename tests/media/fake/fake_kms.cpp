// A media-server library that misbehaves on request, for the tests of the
// loader's checks. $FAKE_KMS_MODE chooses the misbehaviour:
//   unterminated   every reply text fills its field without a terminator
//   bad_label      the label reply's tape label has no terminator
//   blocksize=<n>  the open answers success with block size n
//   second         the login succeeds with code 10 (data from the second record)
// Built a second time with FAKE_KMS_PARTIAL, without get_back_message.
#include <cstdlib>
#include <cstring>

#include "common/bck_message.h"

namespace {
const char* mode() {
    const char* m = std::getenv("FAKE_KMS_MODE");
    return m ? m : "";
}
int answer(BCK_MESSAGE* m) {
    m->ReplyCode = 0;
    if (std::strcmp(mode(), "unterminated") == 0) std::memset(m->ReplyMsg, 'x', sizeof m->ReplyMsg);
    return 0;
}
}  // namespace

#define OP(name) \
    extern "C" __attribute__((visibility("default"))) int name(BCK_MESSAGE* m) { return answer(m); }

OP(logout_from_KMS)
OP(init_tape_for_KMS)
OP(write_tape_trailer_to_KMS)
OP(read_tape_trailer_from_KMS)
OP(resume_KMS)
OP(read_block_from_KMS)
OP(close_saveset_in_KMS)
OP(inquire_op_count_KMS)
OP(inquire_status_KMS)
OP(inquire_amount_KMS)
OP(inquire_throughput_KMS)
OP(read_dir_entry_from_KMS)
OP(move_tape)
OP(open_dir_in_KMS)
OP(close_dir_in_KMS)
OP(no_further_tape)
OP(write_block_to_KMS)
#ifndef FAKE_KMS_PARTIAL
OP(get_back_message)
#endif

extern "C" __attribute__((visibility("default"))) int login_to_KMS(BCK_MESSAGE* m) {
    answer(m);
    // Code 10 comes with a non-zero result, which skips the analysis.
    if (std::strcmp(mode(), "second") == 0) {
        m->ReplyCode = KMS_RC_SECOND_RECORD;
        return 1;
    }
    return 0;
}

extern "C" __attribute__((visibility("default"))) int get_label_from_KMS(BCK_MESSAGE* m) {
    answer(m);
    if (std::strcmp(mode(), "bad_label") == 0) std::memset(m->TapeLabel, 'L', sizeof m->TapeLabel);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int open_saveset_in_KMS(BCK_MESSAGE* m) {
    answer(m);
    if (std::strncmp(mode(), "blocksize=", 10) == 0) m->BlockSize = static_cast<uint32_t>(std::atol(mode() + 10));
    return 0;
}
