// The two listings of LIST that read from the media server: the directory of
// the mounted tape, and the re-creation of a saveset's list file (".lis")
// and segment file (".dat") by reading the saveset back through the block
// reader with the stream analyser of its format.
//
// The command handler sends the "150" reply before calling either and the
// final reply after it; these functions only send listing lines on the data
// connection.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bck_message.h"
#include "common/decstr.h"
#include "common/vuza_table.h"

// Sends the media directory of the device logged in to (the media-server
// session of this worker) on the data connection of `ti`, one line per
// reply, each sent as soon as it is formatted:
//   "TAPE:%d SEG:%d NAME:%s INFO:%s TYPE:%d\r\n"  an entry,
//   "KMS DIR: FILEMARK\r\n", "KMS DIR: END OF TAPE\r\n",
//   "KMS DIR: FAILURE: %s\r\n" (the media server's message),
//   "KMS DIR: UNKNOWN RETURN CODE: %d\r\n";
// the listing goes on while entries come and ends after the first other line.
// A failed open sends its FAILURE line and closes nothing. Sends nothing on
// the control connection. Returns 0; -1 when closing the directory failed,
// when there is no data connection, or when a send failed (the client went
// away, stopped reading past the data time-out, or sent ABOR); the directory
// is closed in every case where it was opened.
int ListMediaDirectory(VUZA_THREAD_INFO* ti);

// True when `text` has the saveset-list form "name@qualifier:offset:field:
// label:segment:format" as the scan format "%[^@]@%[^:]:%d:%[^:]:%[^:]:%d:%[^:]"
// reads it: all seven items present (each text item at least one
// character; the two numbers optionally signed, after optional white space).
// Null is false. Only the form is tested; vuza_parse_saveset_arg checks the
// values.
bool IsSavesetSpec(const char* text);

// Longest argument vuza_list_saveset takes.
constexpr size_t SAVESET_ARG_MAX = 2047;

// A saveset-list argument, parsed and checked.
struct SavesetArg {
    char name[KMS_SAVESET_NAME_SIZE] = "";  // field 1 with its '@' part: saveset and file names
    char offset[DECSTR_SIZE] = "";          // field 2, decimal digits
    char label[KMS_TAPE_LABEL_SIZE] = "";   // field 4
    uint32_t tape_id = 0;                   // the label's last six characters (all when shorter)
    uint32_t start_segment = 0;             // field 5
    int interp = 0;                         // field 6: RESTO_INTERP_MTF, _CPIO, _SIDF or _PLAIN
};

// Splits `arg` at ':' into its six fields and checks them. Returns 0 with
// *out filled, each field logged ("vuza_list_saveset: Parse arguments -
// ..."); or -1 with the message text in msg, logged at level 0:
//   "Could not parse saveset names: %s"   fewer than five ':', or an
//                                         argument longer than SAVESET_ARG_MAX
//   "Invalid saveset name [%s]"           a name that is empty, too long for
//                                         the record, or not a plain file
//                                         name ('/', '\\', "." or "..")
//   "Incorrect saveset offset not number: %s"
//   "Incorrect Tape Id format: %s"        also for a label too long for the record
//   "Incorrect Start Segment format: %s"  not digits, or beyond 32 bits
//   "Unknown interpreter [%s]"            not cpio, sidf, mtf or plain (any case)
// Texts from the argument are cut to 256 characters in the message.
int vuza_parse_saveset_arg(const char* arg, SavesetArg* out, char* msg, size_t msg_size);

// Re-creates the list file of the saveset that `arg` names (the
// saveset-list form, see vuza_parse_saveset_arg): asks the media server for
// the label of the loaded tape when no media-server device is logged in and
// no data store is selected, opens the saveset for read at the tape ID and
// start segment (through the data-store switch when ti->datastore_selected),
// creates "<list dir><name>.lis" and "<list dir><name>.dat" (the list
// directory: kms_list_directory), reads the whole saveset (inflated when it
// is a compressed one) with the analyser of its format writing the list
// lines, and closes the saveset. The control connection is looked at
// between blocks: ABOR ends the listing with VUZA_XFER_ABORTED (the caller
// replies VUZA_REPLY_426), a client gone with -1 and "failed to read:
// Control connection closed"; either way the old list files stay.
// On success returns 0, msg holds "LIS file is recreated successfully:
// <dir><name>.lis", and that text followed by "\r\n" was sent on the data
// connection of ti (the only thing sent there). On failure returns -1 and
// msg (at least 1024 bytes advised) holds the reason for the "553 LIST
// Failed. %s" reply: a parse message above, "get_label_from_KMS() failed",
// "Open saveset failed: %s", "failed to read ini: %s", "open file failed:
// %s", "failed to read: %s", "lis file empty", "Close saveset failed: %s", or
// the send error. Nothing is sent on the control connection. Not re-entrant
// (the analysers and the session are process state).
int vuza_list_saveset(VUZA_THREAD_INFO* ti, const char* arg, char* msg, size_t msg_size);
