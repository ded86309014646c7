// The media-server path of the worker: the media-server client library
// loaded at start-up, the session over it (login, logout, the analysis of
// every reply, the retrying saveset open), the switch of each saveset
// operation between the media server and the data store, the small string
// helpers the path shares, and the "COM_" devices that run a command
// program instead of a transfer.
//
// One worker serves one client, so the session is plain process state
// (below); the path is single-threaded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/bck_message.h"
#include "common/vuza_table.h"

// ------------------------------------------------------------------ library

// Largest media-server block the worker's buffers take (two of them are used
// alternately by the transfer loops).
constexpr uint32_t KMS_MAX_BLOCK_SIZE = 512 * 1024;

// The path of the default library, the virtual tape library installed with
// the service: <program dir>/../<libdir>/kl-stp/libkms_sim.so, or in a build
// tree <program dir>/../tools/kms_sim/libkms_sim.so when only that exists.
const char* kms_default_library_path();

// Loads the media-server library at `path` (null or empty: the default) and
// looks up every operation of KMS_OP_NAMES. Returns 0; or -1 with the reason
// ("... cannot be loaded: <dlerror>", "... lacks the operation <name>") in
// errbuf, and no library in use. A library loaded before is replaced.
int kms_load_library(const char* path, char* errbuf, size_t errbuf_size);

// True while a library is loaded.
bool kms_library_loaded();

// Unloads the library (at the end of the worker; tests).
void kms_unload_library();

// Calls one operation of the library with `msg` and returns its function
// result. Without a library the record gets ReplyCode 6 and the load error
// as ReplyMsg, and the result is 0. After the call the text fields the
// operation answers in are checked: an unterminated one is terminated and
// the reply becomes a failure (ReplyCode 6) naming it, so no caller ever
// reads past a field.
int kms_call(KmsOp op, BCK_MESSAGE* msg);

// ------------------------------------------------------------ session state

extern char gc_device_name[KMS_DEVICE_NAME_SIZE];  // device of the last login
extern bool gb_kms_logged_in;                      // bKmsLoggedIn
extern bool gb_is_tape;                            // the device is a tape device
extern char gc_tape_label[KMS_TAPE_LABEL_SIZE];
extern char gc_next_tape_label[KMS_TAPE_LABEL_SIZE];
extern uint32_t gui_curr_tape;
extern uint32_t gui_new_tape;
extern uint32_t gui_curr_segment;
extern uint32_t gui_first_tape;      // first tape of the saveset being restored
extern uint32_t gui_first_segment;   // and its first segment
extern uint32_t gui_kms_block_size;  // block size of the open saveset
// 0, or the number of failures met during the last tape change; reset at the
// start of each STOR and RETR.
extern int gi_eom_error_flag;
extern int gi_kms_direction;  // KMS_DIRECTION_BACKUP or KMS_DIRECTION_RESTORE
extern int gi_folt_flag;      // a restore reopened the saveset on a following tape
extern char gc_kms_saveset_name[1025];
// Data file of the running transfer (restore target, catalogue file), closed
// by the analysis when a local failure ends the transfer. Null when none.
extern FILE* gf_kms_data_file;

constexpr int KMS_DIRECTION_BACKUP = 0;
constexpr int KMS_DIRECTION_RESTORE = 1;

// Clears the session state (not the library): a new worker, or a test.
void kms_reset_session();

// ----------------------------------------------------------- reply analysis

// Phases of Ana_stat: which operation the reply answers.
enum : int {
    KMS_PH_LOGIN = 1,
    KMS_PH_LOGOUT = 2,
    KMS_PH_OPEN_READ = 3,
    KMS_PH_OPEN_WRITE = 4,
    KMS_PH_CLOSE = 5,
    KMS_PH_READ_BLOCK = 6,
    KMS_PH_WRITE_BLOCK = 7,
    KMS_PH_SOURCE_OPEN = 8,    // backup: data source cannot be opened
    KMS_PH_TARGET_OPEN = 9,    // restore: data target cannot be opened
    KMS_PH_TARGET_WRITE = 10,  // restore: write to the data target failed
    KMS_PH_INIT_TAPE = 11,
    KMS_PH_GET_LABEL = 12,
    KMS_PH_WRITE_TRAILER = 13,
    KMS_PH_READ_TRAILER = 14,
    KMS_PH_RESUME = 15,
    KMS_PH_INQ_OPCOUNT = 17,
    KMS_PH_INQ_STATUS = 18,
    KMS_PH_INQ_AMOUNT = 19,
    KMS_PH_INQ_THROUGHPUT = 20,
    KMS_PH_DIR_ENTRY = 23,
    KMS_PH_SEGMENT_FILE = 26,   // segment file cannot be opened
    KMS_PH_CATALOGUE_SEG = 28,  // catalogue file cannot be created
    KMS_PH_CATALOGUE = 29,
};

// Analyses the reply in msg for `phase`. Returns 0 when the caller carries
// on, else a negative code: -1, -2 or -3 by phase; a failed block read or
// write (phases 6, 7) runs the tape change (VOR_sync) on an end of media and
// gives its outcome (0 or -3), or -4/-5 for a failure without tape change;
// the local-failure phases (10, 28, 29) close gf_kms_data_file and give -4,
// -5 or -6; a failed reply in an unknown phase gives -7. `cont` is only
// logged. A null msg is logged and gives -1.
int Ana_stat(BCK_MESSAGE* msg, int phase, int cont);

// The tape change at end of media. msg or label may be null. Returns 0 when
// work goes on on the new tape, negative when not.
int VOR_sync(BCK_MESSAGE* msg, const char* requested_label);

// Asks the operator side for the tape `label` before a restore when another
// tape is loaded ("NEXT <label>", then a wait for the answer), and takes the
// label of the loaded tape into gc_tape_label. Returns 0.
int mountTape(const char* label);

// The tape ID of a label: the number its last five characters begin with
// (0 when they do not begin with a digit).
uint32_t kms_tape_id_of_label(const char* label);

// What the waits for the operator side watch: the client's control
// connection, so that ABOR or a vanished client ends a wait that the operator
// never answers (the change then fails as after "BREAK"). Null: nothing.
// Each wait is 3000 ms (the wait "kms_eom_poll"), with no overall limit.
struct VuzaWatch;
void kms_set_wait_watch(const VuzaWatch* watch);
// For a write loop whose block writes run on a thread of their own: while
// on, a wait for the operator ends at its next look (within one poll) as
// if the client had sent ABOR. The loop turns it on to stop that thread
// after the transfer failed, and off again once the thread has ended.
void kms_stop_operator_wait(bool stop);
// The directory of the catalogue files (".lis", ".dat", ".sel", ...) into
// out: the "[Pathes]" key "gv_rw_kmslis" of the ini file, else the VUDA
// variable "gv_rw_kmslis", else "gv_kms_lis_dir". True when one is set;
// false with out empty (the working directory) when none is.
bool kms_list_directory(char* out, size_t size);
// The level of the setting "Compresslevel" of "[VUZA_Server]" in the ini
// file, 0 (not compressed) to 9; a value that is not a number counts as 0.
int kms_compress_level();
// The version written into catalogue headers and data-store savesets.
inline constexpr char KMS_VERSION[] = "4.4R6";
// The name of interpreter code `code` ("none", "mtf", "cpio", "sidf",
// "plain"); "none" for any other code.
const char* kms_interp_name(int code);
// Prepares the data store's saveset handle before an open for backup,
// restore or list re-creation, so that all three name the saveset alike
// (a restore in a later session too): the info-file flag (".data" name and
// info file; every interpreter but "plain"), the format name, the version
// and the info text (null: empty).
void kms_prepare_ds_saveset(int interp, const char* info);
// Writes `value` (cut to the 511 characters a VUDA value holds) into the
// VUDA variable `name`, as the handshake variables of a device are written.
void kms_write_vuda(const char* name, const char* value);

// ------------------------------------------------------------------ session

// Logs in to the device named in msg->DeviceName (copied to gc_device_name).
// A "COM_" device needs no login (0, not logged in). Otherwise the library's
// login is called and analysed in phase 1; on success, when `second` is
// given and the reply code is 10, bIsTape and the u32 at offset 24 come from
// `second`; gb_is_tape follows bIsTape. Returns 0, or -1 (not logged in).
int login_to_KMS_i(BCK_MESSAGE* msg, const BCK_MESSAGE* second);

// login_to_KMS_i, repeated while the reply holds the busy marker "1024:" and
// `retry_count` (decremented on each try) was above 0, waiting
// "kms_busy_retry" (30 s) before each repeat. `msg` is restored to its
// incoming content before each repeat. Returns the last login's result.
int login_to_KMS_retry(BCK_MESSAGE* msg, const BCK_MESSAGE* second, int retry_count);

// Logs out when logged in (the flag is cleared whatever the library says).
// Returns 0, or -1 when the logout failed.
int logout_from_KMS_i(BCK_MESSAGE* msg);

// Opens the saveset named in msg for msg->OpenMode, repeating while the reply
// holds "1024:" and msg->RetryCounter (decremented on each repeat) is at
// least 1, with the incoming ReplyMsg and ReplyCode restored and a wait of
// "kms_busy_retry" (30 s) before each repeat. A reply whose block size is 0,
// not a multiple of 512 or above KMS_MAX_BLOCK_SIZE becomes a failure.
// Returns the analysis of phase 4 (write) or 3 (read); -1 for an open mode
// other than 0 and 1.
int open_saveset_in_KMS(BCK_MESSAGE* msg);

// ---------------------------------------------------- data-store switch
// Each saveset operation looks at msg->bIsDS: zero sends it to the library,
// non-zero to the data store's block adapter, which answers in the same
// record (ReplyCode 0 and the reply fields, or 6 with the store's error
// text). The results are the analysis results on the library side where
// the operation is analysed (open: open_saveset_in_KMS; close: phase 5;
// trailer: phase 13), else 0; the data-store side returns 0 or -1.

// The data store's block adapter: one call per saveset operation.
struct KmsDataStoreAdapter {
    int (*open)(BCK_MESSAGE*);
    int (*write_block)(BCK_MESSAGE*);
    int (*read_block)(BCK_MESSAGE*);
    int (*move)(BCK_MESSAGE*);
    int (*close)(BCK_MESSAGE*);
    int (*write_trailer)(BCK_MESSAGE*);
};
// Sets the adapter the switch uses (null: the built-in one, which answers
// every call with ReplyCode 6 and "Data stores are not available.").
void kms_set_data_store_adapter(const KmsDataStoreAdapter* adapter);

// Sends the data-store side of the switch to the data stores of this
// service (the block calls of datastore/, on the channel DSInitialize
// selected), with the abort of a failed write. The worker calls it once.
void kms_use_data_store();

// A failed write to a data store: discards the saveset so the previous one
// of that name stays (no commit). Nothing for the media server, whose
// unclosed saveset is recorded as ended. 0 or -1.
int kms_sw_abort_saveset(BCK_MESSAGE* msg);

int kms_sw_open_saveset(BCK_MESSAGE* msg);
int kms_sw_write_block(BCK_MESSAGE* msg);
int kms_sw_get_back_message(BCK_MESSAGE* msg);
int kms_sw_close_saveset(BCK_MESSAGE* msg);
int kms_sw_read_block(BCK_MESSAGE* msg);
int kms_sw_move_tape(BCK_MESSAGE* msg);
int kms_sw_write_tape_trailer(BCK_MESSAGE* msg);

// ------------------------------------------------------------------ strings

// Splits text at c. A call with text copies at most 32 767 characters of it
// and returns the first token; each later call with null returns the next
// one, empty tokens between adjacent delimiters included, and null after the
// last. One cursor for the whole worker.
const char* kms_strtok(const char* text, char c);

// Like kms_strtok from the end: a call with text (at most 131 068 bytes, else
// null) drops one trailing newline and any trailing c and returns the last
// token; later calls with null return the token before, and null once the
// start has been passed. One cursor for the whole worker.
const char* kms_strrtok(const char* text, char c);

// Replaces the last five characters of label (the tape ID) by n as "%05d";
// a label shorter than five characters is left unchanged (logged).
void substitute_last5(char (&label)[KMS_TAPE_LABEL_SIZE], int n);

// ------------------------------------------------------------------ backup

// Carries out a STOR while a media-server device (or a data store) is
// selected. args: "name:info:interpreter:tapeID:label:bufsizeKiB[:DUMP]"
// (interpreter none, mtf, cpio, sidf or plain; "plain" writes no catalogue
// files). The client's data comes from the record's data connection; the
// catalogue files (<dir><name>.lis, .hdr, .trl, .dat) go to the list
// directory ("gv_rw_kmslis"). Returns 0 with the summary line in reply, or
// -1 with the error text for the client's reply in reply (up to 16 384
// bytes). A failed backup is not closed on the media server and gets no
// end-of-backup trailer; its segment and list files show where it stopped.
// A "COM_" name without login goes to vuza_kms_com_i.
int vuza_kms_stor_i(VUZA_THREAD_INFO* ti, const char* args, char* reply, size_t reply_size);

// The write loop of a backup: reads the source (0 file, 1 named pipe, both
// opened by file_name; 2 the data connection of ti; 3 the pipe stream of
// pipe mode, vuza_pipe_stream()) and writes it as
// media-server blocks of block_size (BL_OFF included). Outside a STOR the
// catalogue and analysers are off. Total bytes read in *total_out. 0; -1
// (compression set-up failed, analysis error in abort mode, write failure,
// the source failed: "553 STOR Failed. <why>" or "520 Operation aborted by
// Redude Server." for an ABOR); -3 when the source cannot be opened.
// Writes "READY" into the device's end-of-media variable at the end.
int write_data_to_KMS(int source_type, VUZA_THREAD_INFO* ti, const char* file_name, uint32_t block_size,
                      uint64_t* total_out, char* reply, size_t reply_size);

// Whether the last vuza_kms_stor_i or write_data_to_KMS of this worker
// failed because its source did (a read error, a reset or an ABOR seen while
// reading the client's data), rather than the media server, the analysers or
// the compression. Only the first loses the client's data: the worker ends
// the session after it.
bool kms_stor_source_failed();

// -------------------------------------------------------------- COM devices

// Largest output of kl_kbc_com the worker sends on.
constexpr long KMS_COM_OUTPUT_MAX = 16L * 1024 * 1024;

// Runs kl_kbc_com for a "COM_" device (gc_device_name) with the command word
// ("STOR" or "RETR") and the client's argument text, started with an argument
// vector so that no part of the text reaches a shell:
//   <gv_ro_bin>kl_kbc_com <pid> <word> <session id> <args[:C=<auth_names>]>
// The program's output file ("<gv_rw_tmp><pid>.tmp") is sent, line by line,
// on the data connection of `ti` (or the control connection without one)
// after a 150 reply, and removed in every case. Returns the program's exit
// code, or -1 when the output file is missing, unreadable or larger than
// KMS_COM_OUTPUT_MAX, or a send fails.
int vuza_kms_com_i(const char* command_word, const char* args, VUZA_THREAD_INFO* rec);
