// File-lock semaphores: named semaphores between the processes (and threads)
// of the backup system. A semaphore is the file "gv_rw_work:sem/<name>.sem"
// (the name unchanged when it contains ".lock"); it is held by an exclusive
// open-file-description lock on the file's first byte, so it belongs to the
// open file: another open of the file, even by another thread of the same
// process, sees it taken, and the end of the holding process drops it.
// The holder writes " <pid>:<tid> <caller>" into the file so that anybody
// who finds the semaphore taken can say who holds it.
//
// Results of the common library: 0 SUCCESS, 1 WARNING, 2 ERROR, 3 FATAL,
// any other value ROLLBACK.
#pragma once
#include <cstddef>

constexpr int SEMA_SUCCESS = 0;
constexpr int SEMA_WARNING = 1;
constexpr int SEMA_ERROR = 2;
constexpr int SEMA_FATAL = 3;

// The open semaphore file of a holder (opaque).
struct SemaHandle;

// One semaphore as seen by one caller; owned by the caller (usually on its
// stack), zero-initialised, and passed to every call for that semaphore.
struct SEMA {
    char name[128];      // semaphore name; no '/' or '\\'
    char caller[1024];   // who asks; written into the file by an acquire
    char message[1032];  // outcome of the last call, or the holder found
    SemaHandle* handle;  // set while this record holds the semaphore
};

// "SUCCESS", "WARNING", "ERROR", "FATAL" or "ROLLBACK" for a result code.
const char* cm_result_text(int result);

// Path of the semaphore file of `name` ("gv_rw_work:sem/<name>.sem", or
// ".../<name>" when the name contains ".lock"), resolved by resolve_path.
// 0 (out emptied) when the name is empty or holds a path separator.
int cm_sema_path(const char* name, char* out, size_t size);

// The entry point. op:
//   '+', 'S'  acquire, waiting as long as needed (at once when this process
//             and thread hold it already);
//   '*'       acquire only if free now (2 when somebody else holds it, with
//             the holder in rec->message and rec->handle left null);
//   '-', 'R'  release (0 also when this record holds nothing; the message
//             then says who, if anybody, holds it);
//   '?'       inquire: 0 free (or no file), 1 held, 2 error; the message
//             holds the holder's text. Inquiries on one semaphore are
//             serialised through the semaphore "inq_<name>";
//   '#'       remove the semaphore file; 0.
// Result 3 prints "STATUS=FATAL MSG=..." and ends the process with status 3.
int i_SEMA(char op, SEMA* rec);

// The file-level worker of i_SEMA on an already resolved path; same ops
// except '#', same results, never ends the process.
int x_Semaphore(char op, const char* path, SEMA* rec);

// Takes semaphore `name` with '*' and keeps it until the process ends.
// When somebody else holds it: logs, prints "STATUS=ERROR MSG=Semaphore
// <name> is yet occupied: <holder>" to standard output and exits with 1.
// Returns 0.
int AVOID_MULTI_PROCESS(const char* name);

// 1 when the lock `name` is (or would be) available, else 0. op '+' takes it
// with '*' and keeps it until the process ends ("got exclusive lock for %s");
// any other op only inquires ("got and released lock for %s"). When taken:
// "MUTEX <name> is yet occupied: <holder>" and 0. The text is cut to size.
int i_GET_LOCK_FOR_PROCESS(char op, const char* name, char* text, size_t size);
