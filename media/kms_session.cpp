// The worker's session with the media server: its state, the analysis of
// every reply, login and logout, and the retrying saveset open.
#include <cstring>
#include <string_view>

#include "common/bounded.h"
#include "common/log.h"
#include "common/timing.h"
#include "media/media.h"

// Keeps the worker's session with the media server in global state, classifies each media-server
// reply into a return code, and runs login, logout and the saveset open. Ana_stat is the one
// classifier: it first asks whether the reply counts as success for the given phase, logs the
// reply text on failure, and then maps the phase to a fixed negative code. Tape-change and
// local-file phases get a computed code instead. Login sets the logged-in flag that logout later
// checks. The login retry and the open both resend on a busy reply after a 30-second wait, and
// restore the request before each resend.
char gc_device_name[KMS_DEVICE_NAME_SIZE];
bool gb_kms_logged_in;
bool gb_is_tape;
char gc_tape_label[KMS_TAPE_LABEL_SIZE];
char gc_next_tape_label[KMS_TAPE_LABEL_SIZE];
uint32_t gui_curr_tape;
uint32_t gui_new_tape;
uint32_t gui_curr_segment;
uint32_t gui_first_tape;
uint32_t gui_first_segment;
uint32_t gui_kms_block_size;
int gi_eom_error_flag;
int gi_kms_direction;
int gi_folt_flag;
char gc_kms_saveset_name[1025];
FILE* gf_kms_data_file;

// Returns every session global to its starting value, with the direction set back to backup, and
// closes the data file if one is open so it does not leak.
void kms_reset_session() {
    gc_device_name[0] = '\0';
    gb_kms_logged_in = false;
    gb_is_tape = false;
    gc_tape_label[0] = '\0';
    gc_next_tape_label[0] = '\0';
    gui_curr_tape = gui_new_tape = gui_curr_segment = 0;
    gui_first_tape = gui_first_segment = gui_kms_block_size = 0;
    gi_eom_error_flag = 0;
    gi_kms_direction = KMS_DIRECTION_BACKUP;
    gi_folt_flag = 0;
    gc_kms_saveset_name[0] = '\0';
    if (gf_kms_data_file) fclose(gf_kms_data_file);
    gf_kms_data_file = nullptr;
}

namespace {

// The reply text as a view that never runs past the field.
std::string_view reply_text(const BCK_MESSAGE* msg) {
    // strnlen bounds the length by the field size, so a ReplyMsg with no terminator still yields a
    // view that stays inside the field.
    return std::string_view(msg->ReplyMsg, strnlen(msg->ReplyMsg, sizeof msg->ReplyMsg));
}

bool starts_with(const BCK_MESSAGE* msg, const char* text) { return reply_text(msg).starts_with(text); }

bool is_busy(const BCK_MESSAGE* msg) { return reply_text(msg).find(KMS_MSG_BUSY) != std::string_view::npos; }

bool blank(std::string_view text) { return text.find_first_not_of(' ') == std::string_view::npos; }

// Failure without tape change: a failure code, or no further tape.
int minus_for_failure(const BCK_MESSAGE* msg) {
    uint32_t c = msg->ReplyCode;
    bool fail = c == KMS_RC_FAILURE || c == KMS_RC_FAIL_NOCHANGE || c == KMS_RC_FAIL_NOCHANGE2;
    return fail || starts_with(msg, KMS_MSG_NO_FURTHER_TAPE_CODE) ? 1 : 0;
}

// The local-failure phases never succeed here. OK always succeeds. For the label phase, and for an
// end-of-media code, nothing else counts. In the other phases the two end-of-data codes succeed,
// and otherwise only a reply text that equals the tapemark text exactly.
bool reply_succeeded(const BCK_MESSAGE* msg, int phase) {
    switch (phase) {
        case KMS_PH_SOURCE_OPEN:
        case KMS_PH_TARGET_OPEN:
        case KMS_PH_TARGET_WRITE:
        case KMS_PH_SEGMENT_FILE:
        case KMS_PH_CATALOGUE_SEG:
        case KMS_PH_CATALOGUE:
            return false;  // local failures: there is no reply to accept
        default:
            break;
    }
    if (msg->ReplyCode == KMS_RC_OK) return true;
    if (phase == KMS_PH_GET_LABEL || msg->ReplyCode == KMS_RC_EOM) return false;
    if (msg->ReplyCode == KMS_RC_EOD || msg->ReplyCode == KMS_RC_EOD2) return true;
    return reply_text(msg) == KMS_MSG_TAPEMARK;
}

void log_failure_text(const BCK_MESSAGE* msg, int phase) {
    std::string_view text = reply_text(msg);
    if (starts_with(msg, KMS_MSG_MORE_ACTIVE_SAVES) || starts_with(msg, KMS_MSG_EOM)) {
        LogPrintf("%l2 ReplyMsg = %s", msg->ReplyMsg);
    } else if (phase == KMS_PH_DIR_ENTRY && starts_with(msg, KMS_MSG_EOD)) {
        LogPrintf("** EOD ** ReplyMsg = %s", msg->ReplyMsg);
    } else if (phase == KMS_PH_DIR_ENTRY && starts_with(msg, KMS_MSG_SYSTEM_ERROR)) {
        LogPrintf("** ERROR ** ReplyMsg = %s", msg->ReplyMsg);
    } else if (phase == KMS_PH_DIR_ENTRY && starts_with(msg, KMS_MSG_READ_FAILED)) {
        LogPrintf("** ERROR CRC ** ReplyMsg = %s", msg->ReplyMsg);
    } else if (!blank(text)) {
        LogPrintf("%l0 ReplyMsg = %s", msg->ReplyMsg);
    }
}

// Phases 6 and 7: an end of media changes the tape; anything else fails.
int tape_change_rule(BCK_MESSAGE* msg, int phase) {
    // Worked example: a read-block reply with KMS_RC_FAILURE gives n = -1, then -1 more = -2, so
    // the result is -5. The same reply to a write block gives -1 and a result of -4. Only n == 0
    // reaches the tape-change sync.
    int n = 0;
    if (phase == KMS_PH_READ_BLOCK && (msg->ReplyCode == KMS_RC_EOD2 || msg->ReplyCode == KMS_RC_FAILURE)) n = -1;
    n -= minus_for_failure(msg);
    if (n != 0) return n - 3;
    // The flag is set before the sync. The block write path repeats its last block when this flag
    // is set and the analysis returned 0.
    if (msg->ReplyCode == KMS_RC_EOM && reply_text(msg) == KMS_MSG_EOM_MEDIA_PROBLEM) gi_eom_error_flag = 1;
    if (VOR_sync(msg, nullptr) != 0) return -3;
    // Zeroed only after the sync has succeeded, matching the success path in Ana_stat.
    if (phase == KMS_PH_READ_BLOCK) msg->Segment = 0;
    return 0;
}

// Phases 10, 28, 29: the transfer's own file failed.
int local_failure_rule(const BCK_MESSAGE* msg) {
    // Closes the transfer's data file and clears the global pointer, so kms_reset_session will not
    // close it a second time.
    if (gf_kms_data_file) {
        fclose(gf_kms_data_file);
        gf_kms_data_file = nullptr;
    }
    // Example: a reply coded KMS_RC_FAILURE gives -2, then -1 more = -3, so the result is -6. A
    // reply with another code and no "no further tape" text gives -4.
    int n = msg->ReplyCode == KMS_RC_EOD2 || msg->ReplyCode == KMS_RC_FAILURE ? -2 : -1;
    n -= minus_for_failure(msg);
    return n - 3;
}

}  // namespace

// Returns 0 on success, -1 for a null message, and -7 for an unknown phase. Otherwise the code
// depends on the phase group. The local-failure phases always fall through to the switch because
// reply_succeeded rejects them.
int Ana_stat(BCK_MESSAGE* msg, int phase, int cont) {
    LogPrintf("%l6 Ana_stat: Beginning with phase %d, continue %d", phase, cont);
    if (!msg) {
        LogPrintf("%l2 Ana_stat: pBCK_MESSAGE is NULL");
        return -1;
    }
    if (reply_succeeded(msg, phase)) {
        LogPrintf("%l6 Ana_stat: about to return 0");
        LogPrintf("%l6 Ana_stat: will return 0");
        // A read block accepted outright has its segment cleared, as after a tape change.
        if (phase == KMS_PH_READ_BLOCK) msg->Segment = 0;
        return 0;
    }
    LogPrintf("%l4 Phase = %d: ReplyCode %d", phase, static_cast<int>(msg->ReplyCode));
    log_failure_text(msg, phase);
    switch (phase) {
        case KMS_PH_LOGIN:
        case KMS_PH_LOGOUT:
        case KMS_PH_INIT_TAPE:
        case KMS_PH_GET_LABEL:
        case KMS_PH_WRITE_TRAILER:
        case KMS_PH_READ_TRAILER:
        case KMS_PH_INQ_OPCOUNT:
        case KMS_PH_INQ_STATUS:
        case KMS_PH_INQ_AMOUNT:
        case KMS_PH_INQ_THROUGHPUT:
        case KMS_PH_DIR_ENTRY:
            return -1;
        case KMS_PH_OPEN_READ:
        case KMS_PH_OPEN_WRITE:
        case KMS_PH_CLOSE:
        case KMS_PH_SEGMENT_FILE:
            return -2;
        case KMS_PH_SOURCE_OPEN:
        case KMS_PH_TARGET_OPEN:
        case KMS_PH_RESUME:
            return -3;
        case KMS_PH_READ_BLOCK:
        case KMS_PH_WRITE_BLOCK:
            return tape_change_rule(msg, phase);
        case KMS_PH_TARGET_WRITE:
        case KMS_PH_CATALOGUE_SEG:
        case KMS_PH_CATALOGUE:
            return local_failure_rule(msg);
        default:
            LogPrintf("%l0 Invalid phase argument to analyze_status");
            return -7;
    }
}

// A device whose name starts with COM_ is not logged in at all. The function returns 0 with the
// flag false, so a later logout does nothing.
int login_to_KMS_i(BCK_MESSAGE* msg, const BCK_MESSAGE* second) {
    if (!msg) return -1;
    cm_strlcpy(gc_device_name, std::string_view(msg->DeviceName, strnlen(msg->DeviceName, sizeof msg->DeviceName)),
               sizeof gc_device_name);
    LogPrintf("%l5 login_to_KMS_i: gc_device_name = %s", gc_device_name);
    if (std::string_view(gc_device_name).starts_with("COM_")) {
        gb_kms_logged_in = false;
        return 0;
    }
    // Set before the call. Only a reply that Ana_stat rejects clears it again and makes the
    // function return -1.
    gb_kms_logged_in = true;
    if (kms_call(KmsOp::Login, msg) == 0 && Ana_stat(msg, KMS_PH_LOGIN, 0) != 0) {
        gb_kms_logged_in = false;
        return -1;
    }
    // When the reply asks for the second record, the tape kind and first tape are taken from it
    // before gb_is_tape is derived.
    if (second && msg->ReplyCode == KMS_RC_SECOND_RECORD) {
        msg->bIsTape = second->bIsTape;
        msg->FirstTape = second->FirstTape;  // the u32 at offset 24
    }
    gb_is_tape = msg->bIsTape != 0;
    LogPrintf("%l4 login_to_KMS_i: got bIsTape = %s", gb_is_tape ? "TRUE" : "FALSE");
    LogPrintf("%l5 login_to_KMS_i: bKmsLoggedIn = %s", gb_kms_logged_in ? "TRUE" : "FALSE");
    return 0;
}

int login_to_KMS_retry(BCK_MESSAGE* msg, const BCK_MESSAGE* second, int retry_count) {
    if (!msg) return -1;
    BCK_MESSAGE incoming;
    // The request is saved before the first attempt because the call writes its reply into msg.
    // Each retry restores the copy, so every attempt sends the same request.
    std::memcpy(&incoming, msg, sizeof incoming);
    int ret = login_to_KMS_i(msg, second);
    LogPrintf("%l3 login_to_KMS: iRet %d, ReplyMsg [%s], retry counter %d", ret, msg->ReplyMsg, retry_count);
    // Retries only failures whose text contains the busy marker. With retry_count 2 there are at
    // most three attempts and 60 seconds of waiting.
    while (ret != 0 && is_busy(msg) && retry_count-- > 0) {
        cm_wait("kms_busy_retry", 30000);
        std::memcpy(msg, &incoming, sizeof incoming);
        ret = login_to_KMS_i(msg, second);
        LogPrintf("%l3 login_to_KMS: ... iRet %d, ReplyMsg [%s], retry counter %d", ret, msg->ReplyMsg, retry_count);
    }
    return ret;
}

int logout_from_KMS_i(BCK_MESSAGE* msg) {
    LogPrintf("%l6 logout_from_KMS_i: bKmsLoggedIn = %s", gb_kms_logged_in ? "TRUE" : "FALSE");
    // With no active login this is a no-op that returns 0. A null msg is replaced by a zeroed
    // local message.
    if (!gb_kms_logged_in) return 0;
    BCK_MESSAGE local{};
    if (!msg) msg = &local;
    kms_call(KmsOp::Logout, msg);
    int ret = Ana_stat(msg, KMS_PH_LOGOUT, 0) == 0 ? 0 : -1;
    // Cleared whatever the reply was, so the session never counts as logged in after a logout
    // attempt.
    gb_kms_logged_in = false;
    LogPrintf("%l5 logout_from_KMS_i: i_return_flag = %d", ret);
    return ret;
}

int open_saveset_in_KMS(BCK_MESSAGE* msg) {
    if (!msg) return -1;
    if (msg->OpenMode != KMS_OPEN_READ && msg->OpenMode != KMS_OPEN_WRITE) {
        LogPrintf("%l0 Invalid Mode in open_saveset_in_KMS!!!");
        return -1;
    }
    char saved_msg[KMS_REPLY_MSG_SIZE];
    // The request's reply fields are restored before each resend. RetryCounter in msg itself
    // counts the attempts left and is decremented on each retry.
    std::memcpy(saved_msg, msg->ReplyMsg, sizeof saved_msg);
    const uint32_t saved_code = msg->ReplyCode;
    for (;;) {
        kms_call(KmsOp::OpenSaveset, msg);
        LogPrintf("%l3 open_saveset_in_KMS: ReplyCode %d, ReplyMsg [%s], retry counter %d",
                  static_cast<int>(msg->ReplyCode), msg->ReplyMsg, static_cast<int>(msg->RetryCounter));
        if (!is_busy(msg) || msg->RetryCounter < 1) break;
        --msg->RetryCounter;
        std::memcpy(msg->ReplyMsg, saved_msg, sizeof saved_msg);
        msg->ReplyCode = saved_code;
        cm_wait("kms_busy_retry", 30000);
    }
    // An accepted open with an unusable block size is turned into a failure. For example, 1000 is
    // rejected because it is not a multiple of 512, and 0 is rejected too. Ana_stat then reports
    // either case with the open phase's -2.
    if (msg->ReplyCode == KMS_RC_OK &&
        (msg->BlockSize == 0 || msg->BlockSize % 512 != 0 || msg->BlockSize > KMS_MAX_BLOCK_SIZE)) {
        const uint32_t bs = msg->BlockSize;
        msg->ReplyCode = KMS_RC_FAILURE;
        cm_snprintf(msg->ReplyMsg, sizeof msg->ReplyMsg,
                    "Media server answered the open with block size %u (must be a multiple of 512 up to %u).", bs,
                    KMS_MAX_BLOCK_SIZE);
    }
    return Ana_stat(msg, msg->OpenMode == KMS_OPEN_WRITE ? KMS_PH_OPEN_WRITE : KMS_PH_OPEN_READ, 0);
}
