// The tape change at end of media: the handshake with the operator side
// through the two VUDA variables of the device, the trailer on the full
// tape, the initialisation or resume of the next one (backup), the close
// and reopen on the next tape (restore), and the mount before a restore.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "media/media.h"
#include "transfer/engine.h"

namespace {

constexpr long kPollMs = 3000;    // the operator side is asked every 3 s, without overall limit
constexpr size_t kVarSize = 512;  // a VUDA value as vuda() hands it over

// Set by kms_set_wait_watch; a null argument there leaves a default-constructed watch.
VuzaWatch g_watch;  // what a wait for the operator watches (the client's control connection)
// poll_var sleeps this long before every read, so no answer from the operator side is seen sooner
// than 3 s after a state is written.
bool g_aborted;     // the client ended a wait: the change stops where it is
// The transfer stopped while a tape change waits in a thread of its own.
std::atomic<bool> g_stopped{false};

// The names of the two per-device VUDA variables: eom carries the handshake states in both
// directions, lbl carries the next tape label.
struct HandshakeVars {
    char eom[300];
    char lbl[300];
};

// Both names end in gc_device_name; for a device named TAPE0 they are gv_kms_eom_TAPE0 and
// gv_kms_lbl_TAPE0.
HandshakeVars vars_of_device() {
    HandshakeVars v;
    cm_snprintf(v.eom, sizeof v.eom, "gv_kms_eom_%s", gc_device_name);
    cm_snprintf(v.lbl, sizeof v.lbl, "gv_kms_lbl_%s", gc_device_name);
    return v;
}

void write_var(const char* name, const char* value) { kms_write_vuda(name, value); }

// out is emptied first, so what the caller sees is only what this read stores.
void read_var(const char* name, char (&out)[kVarSize]) {
    out[0] = '\0';
    vuda('r', name, out);
}

// A prefix test, so "EOM_IO_ERROR" also begins with "EOM" and "CONTINUE label" with "CONTINUE".
bool begins(const char* v, const char* prefix) { return std::string_view(v).starts_with(prefix); }

// One poll step: the watched sleep, then the value, logged so that a wait
// the operator never answers shows in the log. -1 when the client sent ABOR
// or went away meanwhile (g_aborted set, the value reads "BREAK").
int poll_var(const char* name, char (&value)[kVarSize]) {
    // Filled by vuza_watch_sleep only when the wait ends early; when it stays empty, the log shows
    // "ABOR" instead.
    char err[512] = "";
    // g_stopped is checked both before and after the sleep: a stop set before the call skips the
    // sleep, and one set during the 3 s ends the wait without another read.
    if (g_stopped || vuza_watch_sleep(g_watch, "kms_eom_poll", kPollMs, err, sizeof err) != 0 || g_stopped) {
        // A stop overrides whatever reason the sleep reported.
        if (g_stopped) cm_strlcpy(err, "the transfer was stopped", sizeof err);
        LogPrintf("%l0 KMS_Interface: VOR_sync: wait for %s ended by the client: %s", name, err[0] ? err : "ABOR");
        // Callers that look at value after a failed poll therefore see a refusal, which VOR_sync
        // and backup_continue turn into result -1.
        cm_strlcpy(value, "BREAK", sizeof value);
        g_aborted = true;
        return -1;
    }
    read_var(name, value);
    LogPrintf("%l3 KMS_Interface: VOR_sync: waiting for the operator: %s is [%s]", name, value);
    return 0;
}

// Used as both the reply and the log text whenever VOR_sync finds g_aborted set.
constexpr const char* kAbortedText = "Tape change ended by the client while waiting for the operator";

// All three are prefix tests; the inner loop of backup_continue matches BREAK and LOADED exactly
// instead.
bool is_cont_break_loaded(const char* v) { return begins(v, "CONTINUE") || begins(v, "BREAK") || begins(v, "LOADED"); }

// Waits until the value answers CONTINUE, BREAK or LOADED; each read logged.
void wait_cont_break(const char* name, char (&value)[kVarSize]) {
    // No overall limit: only one of the three answers, or a failed poll (value then "BREAK"), ends
    // the loop.
    for (;;) {
        if (poll_var(name, value) != 0) return;
        LogPrintf("gv_eom: %s", value);
        if (is_cont_break_loaded(value)) return;
    }
}

// msg may be null; the reply is then dropped.
void set_reply(BCK_MESSAGE* msg, const char* text) {
    if (msg) cm_copy_field(msg->ReplyMsg, text);
}

// no_further_tape after a refused change; the result lowered by one when
// that call fails too. `two` selects the texts of the second place.
int send_no_further_tape(const HandshakeVars& v, int result, bool two, BCK_MESSAGE* msg) {
    LogPrintf(two ? "KMS_Interface: VOR_sync: Before no_further_tape 2: i_return_flag = %d"
                  : "KMS_Interface: VOR_sync: Before no_further_tape: i_return_flag = %d",
              result);
    // A fresh message for the call; the caller's msg only receives the reply text on failure.
    BCK_MESSAGE m{};
    kms_call(KmsOp::NoFurtherTape, &m);
    // On failure the operator side sees NO_FURTHER_TAPE FAILURE and the result drops by one, e.g.
    // -1 becomes -2.
    if (m.ReplyCode != KMS_RC_OK) {
        write_var(v.eom, "NO_FURTHER_TAPE FAILURE");
        LogPrintf(two ? "%l0 KMS_Interface: VOR_sync: no_further_tape 2: ReplyMsg = %s"
                      : "%l0 KMS_Interface: VOR_sync: no_further_tape: ReplyMsg = %s",
                  m.ReplyMsg);
        set_reply(msg, m.ReplyMsg);
        --result;
    } else {
        LogPrintf(two ? "KMS_Interface: VOR_sync: no_further_tape 2: OK"
                      : "KMS_Interface: VOR_sync: no_further_tape: OK");
    }
    LogPrintf(two ? "KMS_Interface: VOR_sync: After no_further_tape 2: i_return_flag = %d"
                  : "KMS_Interface: VOR_sync: After no_further_tape: i_return_flag = %d",
              result);
    return result;
}

// Reads the label of the tape in the drive (kind 1, wait 120). 0 or the analysis result.
int get_label(BCK_MESSAGE* l) {
    *l = BCK_MESSAGE{};
    l->Kind = 1;
    l->Wait = 120;
    kms_call(KmsOp::GetLabel, l);
    return Ana_stat(l, KMS_PH_GET_LABEL, 0);
}

// Backup steps 1 to 3: announce the end of media, take the next label,
// write the trailer on the full tape. The result so far.
int backup_announce(const HandshakeVars& v, char (&value)[kVarSize], BCK_MESSAGE* msg) {
    // A nonzero error flag from earlier writes is announced as EOM_IO_ERROR instead of EOM.
    const char* eom = gi_eom_error_flag ? "EOM_IO_ERROR" : "EOM";
    write_var(v.eom, eom);
    LogPrintf("KMS_Interface: VOR_sync: Written %s to %s", eom, v.eom);
    // The loop runs while the variable still holds this function's own announcement; both EOM and
    // EOM_IO_ERROR begin with "EOM", so it ends once the operator side has written something else.
    do {
        if (poll_var(v.eom, value) != 0) return -1;
    } while (begins(value, "EOM"));
    LogPrintf("KMS_Interface: VOR_sync: Read %s from %s", value, v.eom);
    if (begins(value, "??")) {
        if (poll_var(v.eom, value) != 0) return -1;
        LogPrintf("KMS_Interface: VOR_sync: Retried read got %s from %s", value, v.eom);
    }
    cm_copy_field(gc_next_tape_label, value);
    // A label without digits in its last five characters yields 0, which is the only failure here;
    // the trailer is still written below.
    gui_new_tape = kms_tape_id_of_label(gc_next_tape_label);
    int result = 0;
    if (gui_new_tape == 0) {
        result = -1;
        LogPrintf(
            "%l0 KMS_Interface: VOR_sync: Could not get number from label [%s] > gui_new_tape = %d, i_return_flag = %d",
            gc_next_tape_label, static_cast<int>(gui_new_tape), result);
    } else {
        LogPrintf("KMS_Interface: VOR_sync: gui_new_tape = %d, i_return_flag = %d", static_cast<int>(gui_new_tape),
                  result);
    }
    // The trailer for the full tape records its own label and id together with the label of the
    // next tape.
    BCK_MESSAGE t{};
    cm_copy_field(t.TapeInfo, "tti");
    cm_copy_field(t.TapeLabel, gc_tape_label);
    t.Kind = 0;
    t.Wait = 1;
    cm_copy_field(t.NextTapeLabel, gc_next_tape_label);
    t.TapeID = gui_curr_tape;
    // A failed trailer does not change the result; it only counts up gi_eom_error_flag, which
    // VOR_sync later reads to choose TRAILER READY or TRAILER FAULT.
    if (kms_sw_write_tape_trailer(&t) != 0) {
        LogPrintf("%l0 KMS_Interface: VOR_sync: Error in write_tape_trailer: ReplyMsg = %s, gi_eom_error_flag %d",
                  t.ReplyMsg, gi_eom_error_flag);
        // Both branches add one to the flag; they differ only in what they log.
        if (gi_eom_error_flag == 0) {
            gi_eom_error_flag = 1;
            LogPrintf("KMS_Interface: VOR_sync: First error in WriteTapeTrailer, gi_eom_error_flag set to %d",
                      gi_eom_error_flag);
        } else {
            ++gi_eom_error_flag;
            LogPrintf("KMS_Interface: VOR_sync: gi_eom_error_flag increased to %d", gi_eom_error_flag);
        }
    } else {
        LogPrintf("KMS_Interface: VOR_sync: write_tape_trailer OK");
    }
    // The reply gets the operator's value only when no tape number could be taken from it.
    if (result != 0) set_reply(msg, value);
    return result;
}

// Restore steps 1 and 2: the next label, the close of the saveset. 0 or -1.
int restore_close(const HandshakeVars& v, const char* requested, BCK_MESSAGE* msg) {
    // A label passed by the caller takes precedence; otherwise the trailer of the current tape
    // names the next one.
    if (requested && *requested) {
        cm_copy_field(gc_next_tape_label, requested);
        LogPrintf("KMS_Interface: VOR_sync: requested TL %s", gc_next_tape_label);
    } else {
        BCK_MESSAGE t{};
        kms_call(KmsOp::ReadTapeTrailer, &t);
        if (Ana_stat(&t, KMS_PH_READ_TRAILER, 0) != 0) {
            // The failure state is written to eom for the operator side; the reply falls back to
            // that text when the trailer call gave no message.
            write_var(v.eom, "NEXT FAILURE");
            LogPrintf("%l0 KMS_Interface: VOR_sync: Written %s to %s, returning -1", "NEXT FAILURE", v.eom);
            set_reply(msg, t.ReplyMsg[0] ? t.ReplyMsg : "NEXT FAILURE");
            return -1;
        }
        // strnlen keeps the copy inside the field even when the label fills it without a
        // terminator.
        cm_copy_field(gc_next_tape_label,
                      std::string_view(t.NextTapeLabel, strnlen(t.NextTapeLabel, sizeof t.NextTapeLabel)));
        LogPrintf("KMS_Interface: VOR_sync: Read NTL from trailer %s", gc_next_tape_label);
    }
    // On restore the id is taken as computed; a result of 0 is not checked here.
    gui_new_tape = kms_tape_id_of_label(gc_next_tape_label);
    BCK_MESSAGE c{};
    c.OpenMode = KMS_OPEN_READ;
    // The close counts as done only when the call returns 0 and the reply code is OK as well.
    if (kms_sw_close_saveset(&c) == 0 && c.ReplyCode == KMS_RC_OK) {
        LogPrintf("VOR_sync: Restore: After close_saveset_in_KMS: OK");
        return 0;
    }
    write_var(v.eom, "CLOSE FAILURE");
    LogPrintf("%l0 VOR_sync: Restore: After close_saveset_in_KMS: Written %s to %s", "CLOSE FAILURE", v.eom);
    LogPrintf("%l0 VOR_sync: Restore: After close_saveset_in_KMS: ReplyMsg = %s", c.ReplyMsg);
    LogPrintf("%l0 VOR_sync: Restore: After close_saveset_in_KMS: Returning -1");
    set_reply(msg, c.ReplyMsg);
    return -1;
}

// Restore step 9: the label of the new tape, the saveset reopened on it.
int restore_reopen(BCK_MESSAGE* msg) {
    BCK_MESSAGE l{};
    // The status is only logged; the label fields are taken as the call left them.
    const int st = get_label(&l);
    LogPrintf("KMS_Interface: VOR_sync: Restore get_label i_stat = %d", st);
    cm_copy_field(gc_tape_label, std::string_view(l.TapeLabel, strnlen(l.TapeLabel, sizeof l.TapeLabel)));
    LogPrintf("KMS_Interface: Tapelabel %s, TapeID %f, Tapeinfo [%s], BlockSize %d, Creation Date [%s]", gc_tape_label,
              l.TapeID, l.TapeInfo, static_cast<int>(l.LabelBlockSize), l.CreationDate);
    // The saveset is reopened with the first tape and segment kept in the globals, under the
    // saveset name in gc_kms_saveset_name.
    BCK_MESSAGE o{};
    o.OpenMode = KMS_OPEN_READ;
    o.FirstTapeFlag = 1;
    o.FirstTape = gui_first_tape;
    o.FirstSegment = gui_first_segment;
    cm_copy_field(o.SavesetName, gc_kms_saveset_name);
    LogPrintf("KMS_Interface: VOR_sync: Restore OSS FTF true: first tape %u, first segm %u", gui_first_tape,
              gui_first_segment);
    LogPrintf("KMS_Interface: VOR_sync: Restore OSS FTF true: Saveset: %s", gc_kms_saveset_name);
    open_saveset_in_KMS(&o);
    // Only KMS_RC_FAILURE ends the reopen with -1; any other reply code goes on.
    if (o.ReplyCode == KMS_RC_FAILURE) {
        LogPrintf("%l0 KMS_Interface: VOR_sync: open_saveset_in_KMS: ReplyMsg = %s, Returning -1", o.ReplyMsg);
        set_reply(msg, o.ReplyMsg);
        return -1;
    }
    // Set only after the reopen has not failed.
    gi_folt_flag = 1;
    LogPrintf("KMS_Interface: VOR_sync: Restore OSS FTF true OK");
    return 0;
}

// Backup steps 10 and 11: initialise each tape the operator reports as
// loaded, then resume on the next tape or give up.
int backup_continue(const HandshakeVars& v, char (&value)[kVarSize], BCK_MESSAGE* msg) {
    LogPrintf("KMS_Interface: VOR_sync: Cont/Break: Continuing...O_BACKUP");
    // Each round answers one LOADED: check the loaded tape, initialise it or refuse it, write the
    // outcome to eom, then wait for the operator's next answer, which may be another LOADED.
    while (std::strcmp(value, "LOADED") == 0) {
        BCK_MESSAGE l{};
        const bool ok = get_label(&l) == 0;
        const std::string_view loaded(l.TapeLabel, strnlen(l.TapeLabel, sizeof l.TapeLabel));
        // Only a successful read whose label equals the expected next label is initialised;
        // anything else is reported as WRONG_LABEL so another tape can be loaded.
        if (ok && loaded == gc_next_tape_label) {
            BCK_MESSAGE i{};
            cm_copy_field(i.TapeInfo, "nti");
            cm_copy_field(i.TapeLabel, gc_next_tape_label);
            i.Kind = 2;
            i.Wait = 120;
            i.LabelBlockSize = gui_kms_block_size;
            i.TapeID = gui_new_tape;
            LogPrintf("VOR_sync: init with lab = %s, ID = %ld, BlockSize = %d", gc_next_tape_label,
                      static_cast<long>(gui_new_tape), static_cast<int>(gui_kms_block_size));
            kms_call(KmsOp::InitTape, &i);
            if (Ana_stat(&i, KMS_PH_INIT_TAPE, 0) == 0) {
                write_var(v.eom, "INIT_OK");
                LogPrintf("KMS_Interface: VOR_sync: After init_tape_for_KMS: Written %s to %s", "INIT_OK", v.eom);
                LogPrintf("? VOR_sync: Initialise OK");
            } else {
                write_var(v.eom, "INIT_ERROR");
                LogPrintf("%l0 KMS_Interface: VOR_sync: After init_tape_for_KMS: Written %s to %s", "INIT_ERROR",
                          v.eom);
                LogPrintf("%l0 ? VOR_sync: Error in Initialise");
            }
        } else {
            write_var(v.eom, "WRONG_LABEL");
            LogPrintf("%l0 KMS_Interface: VOR_sync: After get_label_from_KMS: Written %s to %s", "WRONG_LABEL", v.eom);
            LogPrintf("%l0 ? VOR_sync: Wrong label");
        }
        // CONTINUE is matched as a prefix because it may carry a label; a failed poll leaves
        // "BREAK", which ends both loops.
        for (;;) {
            if (poll_var(v.eom, value) != 0) break;
            if (begins(value, "CONTINUE") || std::strcmp(value, "BREAK") == 0 || std::strcmp(value, "LOADED") == 0)
                break;
        }
        LogPrintf("KMS_Interface: VOR_sync: Read %s from %s", value, v.eom);
    }
    LogPrintf("KMS_Interface: VOR_sync: Cont/Break 2: c_var_value = %s", value);
    // Anything not beginning with CONTINUE, BREAK and an abort included, refuses the change.
    int result = begins(value, "CONTINUE") ? 0 : -1;
    LogPrintf("KMS_Interface: VOR_sync: Cont/Break 2: i_return_flag = %d", result);
    if (result != 0) {
        set_reply(msg, value);
        return send_no_further_tape(v, result, true, msg);
    }
    LogPrintf("KMS_Interface: VOR_sync: Cont/Break 2: Resuming...");
    // The label follows the nine characters of "CONTINUE" and one separator: "CONTINUE T00012"
    // gives label T00012 and tape id 12; a bare "CONTINUE" keeps the label from the announcement.
    if (std::strlen(value) > 8) {
        cm_copy_field(gc_next_tape_label, value + 9);
        gui_new_tape = kms_tape_id_of_label(gc_next_tape_label);
    }
    // The lbl variable is rewritten so that it names the tape actually resumed on, which may
    // differ from the announced one.
    write_var(v.lbl, gc_next_tape_label);
    LogPrintf("KMS_Interface: VOR_sync: Write new tape label %s:%s", v.lbl, gc_next_tape_label);
    BCK_MESSAGE r{};
    r.TapeID = gui_new_tape;
    cm_copy_field(r.TapeInfo, gc_next_tape_label);
    kms_call(KmsOp::Resume, &r);
    if (Ana_stat(&r, KMS_PH_RESUME, 0) != 0) {
        LogPrintf("%l0 ? VOR_sync: Error in resume_KMS, Returning -1");
        set_reply(msg, r.ReplyMsg);
        return -1;
    }
    return 0;
}

}  // namespace

// Reads the digits that start the last five characters of the label (the length capped at
// KMS_TAPE_LABEL_SIZE) and stops at the first non-digit: "ABC00042" gives 42, "X12A34" gives 12,
// "TAPE1" gives 0.
uint32_t kms_tape_id_of_label(const char* label) {
    const size_t n = strnlen(label, KMS_TAPE_LABEL_SIZE);
    const char* p = label + (n > 5 ? n - 5 : 0);
    uint32_t id = 0;
    for (; *p >= '0' && *p <= '9'; ++p) id = id * 10 + static_cast<uint32_t>(*p - '0');
    return id;
}

void kms_set_wait_watch(const VuzaWatch* watch) { g_watch = watch ? *watch : VuzaWatch{}; }

// Atomic because it is set from outside the thread that sleeps in poll_var.
void kms_stop_operator_wait(bool stop) { g_stopped = stop; }

void kms_write_vuda(const char* name, const char* value) {
    char buf[kVarSize];  // vuda() takes the value in a buffer of its own size
    cm_strlcpy(buf, value, sizeof buf);
    vuda('w', name, buf);
}

// Returns 0 when the change went through, and a negative value otherwise: -1, or -2 when
// no_further_tape also fails. A backup whose label had no number still writes the label and the
// trailer state before refusing.
int VOR_sync(BCK_MESSAGE* msg, const char* requested_label) {
    const HandshakeVars v = vars_of_device();
    char value[kVarSize] = "";
    int result = 0;
    // Reset for each change so that an abort from an earlier call does not end this one.
    g_aborted = false;
    const bool backup = gi_kms_direction == KMS_DIRECTION_BACKUP;
    if (backup) {
        result = backup_announce(v, value, msg);
    } else if (restore_close(v, requested_label, msg) != 0) {
        // A failed restore close ends the change at once; the failure state and the reply are
        // already set.
        return -1;
    }
    // An abort during the first phase skips the label write, the trailer state and
    // no_further_tape.
    if (g_aborted) {
        // Nothing was agreed with the operator: no trailer, no further step.
        set_reply(msg, kAbortedText);
        LogPrintf("%l0 KMS_Interface: VOR_sync: Returning %d (%s)", -1, kAbortedText);
        return -1;
    }

    // Written in both directions and also when the result is already -1.
    write_var(v.lbl, gc_next_tape_label);
    LogPrintf("VOR_sync: Before dismount_KMS: Written %s to %s", gc_next_tape_label, v.lbl);
    LogPrintf("VOR_sync: Before dismount_KMS: Next Tape Label = %s, Next Tape ID = %ld", gc_next_tape_label,
              static_cast<long>(gui_new_tape));
    LogPrintf("dismount_KMS: Now only returns 0 WITHOUT PHYSICAL DISMOUNT");
    // The reply is set only when nothing has failed, so an earlier error reply stays in msg.
    if (result == 0) set_reply(msg, "return without physical dismount");

    if (backup) {
        // Any trailer or write error counted in gi_eom_error_flag turns the state into TRAILER
        // FAULT; the result is not affected.
        const char* done = gi_eom_error_flag < 1 ? "TRAILER READY" : "TRAILER FAULT";
        if (gi_eom_error_flag >= 1) {
            LogPrintf("KMS_Interface: VOR_sync: got gi_eom_error_flag %d", gi_eom_error_flag);
            LogPrintf(gi_eom_error_flag == 1
                          ? "KMS_Interface: VOR_sync: gi_eom_error_flag %d >> got failure in WriteTapeTrailer"
                          : "KMS_Interface: VOR_sync: gi_eom_error_flag %d >> got subsequent errors in WriteToTape and "
                            "WriteTapeTrailer",
                      gi_eom_error_flag);
        }
        write_var(v.eom, done);
        LogPrintf("KMS_Interface: VOR_sync: Backup: Dismount OK: Written %s to %s", done, v.eom);
    } else {
        char next[kVarSize];
        // On restore the operator side is told which tape to load next.
        cm_snprintf(next, sizeof next, "NEXT %s", gc_next_tape_label);
        write_var(v.eom, next);
        LogPrintf("KMS_Interface: VOR_sync: Restore: Dismount OK: Written %s to %s", next, v.eom);
    }

    LogPrintf("KMS_Interface: VOR_sync: Before Cont/Break: i_return_flag = %d", result);
    // With an earlier error there is no wait; the change goes straight to no_further_tape.
    if (result == 0) {
        wait_cont_break(v.eom, value);
        if (g_aborted) {
            set_reply(msg, kAbortedText);
            LogPrintf("%l0 KMS_Interface: VOR_sync: Returning %d (%s)", -1, kAbortedText);
            return -1;
        }
        LogPrintf("KMS_Interface: VOR_sync: In Cont/Break: c_var_value = %s", value);
        // LOADED and CONTINUE both go on; backup_continue then tells them apart, while restore
        // reopens on either.
        result = begins(value, "LOADED") || begins(value, "CONTINUE") ? 0 : -1;
        if (result != 0) set_reply(msg, value);
        LogPrintf("KMS_Interface: VOR_sync: After Cont/Break: i_return_flag = %d", result);
    }
    if (result != 0) {
        result = send_no_further_tape(v, result, false, msg);
    } else {
        LogPrintf("KMS_Interface: VOR_sync: Cont/Break: Continuing...");
        // value is passed on so that a LOADED answer starts the initialisation loop of the backup.
        result = backup ? backup_continue(v, value, msg) : restore_reopen(msg);
    }
    LogPrintf("KMS_Interface: VOR_sync: end if (i_return_flag)/else");
    LogPrintf("KMS_Interface: VOR_sync: Returning %d", result);
    return result;
}

// Always returns 0: the operator's answer and the status of get_label are only logged.
int mountTape(const char* label) {
    const HandshakeVars v = vars_of_device();
    BCK_MESSAGE l{};
    LogPrintf("mountTape: Call get_label to check current label");
    int st = get_label(&l);
    // strnlen keeps the comparison inside the field when the label fills it.
    const std::string_view loaded(l.TapeLabel, strnlen(l.TapeLabel, sizeof l.TapeLabel));
    LogPrintf("mountTape: Current label [%s] <> [%s] requested", l.TapeLabel, label);
    // Only an exact match skips the operator; otherwise the label goes to lbl first, then the NEXT
    // request to eom, and the label is read again after the wait.
    if (loaded != label) {
        write_var(v.lbl, label);
        char next[kVarSize];
        cm_snprintf(next, sizeof next, "NEXT %s", label);
        write_var(v.eom, next);
        char value[kVarSize] = "";
        // A wait ended by the client leaves value "BREAK", and the label is still read again
        // below.
        wait_cont_break(v.eom, value);
        LogPrintf("mountTape: In Cont/Break: c_var_value = %s", value);
        LogPrintf("mountTape: Call get_label");
        st = get_label(&l);
    }
    LogPrintf("mountTape: Restore get_label i_stat = %d", st);
    // gc_tape_label takes whatever the last get_label returned, whether or not it matches the
    // requested label.
    cm_copy_field(gc_tape_label, std::string_view(l.TapeLabel, strnlen(l.TapeLabel, sizeof l.TapeLabel)));
    LogPrintf("mountTape: Remember gc_tape_label %s from TapeLabel %s", gc_tape_label, l.TapeLabel);
    LogPrintf("mountTape: Tapelabel %s, TapeID %f, Tapeinfo [%s], BlockSize %d, Creation Date [%s]", gc_tape_label,
              l.TapeID, l.TapeInfo, static_cast<int>(l.LabelBlockSize), l.CreationDate);
    LogPrintf("mountTape: First tape %u, first segm %u", gui_first_tape, gui_first_segment);
    return 0;
}
