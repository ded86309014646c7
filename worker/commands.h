// The command table and the handlers the command loop dispatches to.
#pragma once
#include <cstddef>

#include "common/vuza_table.h"

// The command codes of the control protocol (the numbers the service has
// always used for them; None marks the end entry of the table).
enum class VuzaCmd : int {
    None = 0,
    User = 274,
    Pass = 275,
    Quit = 278,
    Port = 279,
    Type = 281,
    Retr = 284,
    Stor = 285,
    Rest = 295,
    Cwd = 300,
    List = 301,
    Nlst = 302,
    Site = 303,
    Help = 305,
    Noop = 306,
    Pwd = 309,
    Syst = 313,
    Eprt = 329,
};

// What the interpreter checks before a handler runs.
enum VuzaCmdFlags : unsigned {
    VUZA_CMD_NEEDS_LOGIN = 1u << 0,  // NOLOGIN before a login
    VUZA_CMD_ADMIN = 1u << 1,        // acts on the whole service
    VUZA_CMD_KMS_USER = 1u << 2,     // allowed for the media-server user (else SYNTAX)
};

struct VuzaCommandContext;
using VuzaCommandHandler = void (*)(VuzaCommandContext&);

struct VuzaCommand {
    const char* name;  // null for the end entry
    VuzaCmd code;
    bool implemented;  // only HELP shows it
    const char* syntax;
    VuzaCommandHandler handler;
    unsigned flags;  // VuzaCmdFlags
};

// What a handler gets: its record, its table entry, the argument (null when
// none) and the reply buffer it must fill with exactly one reply.
struct VuzaCommandContext {
    VUZA_THREAD_INFO* rec;
    const VuzaCommand* entry;
    const char* arg;
    char* reply;
    size_t reply_size;
};

// Common reply texts.
constexpr const char* VUZA_NOLOGIN = "530 Login incorrect. %s\r\n";
constexpr const char* VUZA_SYNTAX = "501 Syntax error in parameters or arguments.\r\n";
constexpr const char* VUZA_OK200 = "200 '%s' Command successful.\r\n";
constexpr const char* VUZA_UNKNOWN = "500 Syntax error, command unrecognized.\r\n";
constexpr const char* VUZA_NOT_IMPLEMENTED = "502 '%s' Command not implemented. \r\n";

// The entry of an upper-case command word, or the end entry.
const VuzaCommand* vuza_lookup_command(const char* word);

// Executes one received line (modified in place) and leaves the reply in reply_buf.
void vuza_dispatch_line(VUZA_THREAD_INFO* rec, char* line, char* reply_buf, size_t reply_size);

// Handlers of the later command families.
void vuza_cmd_pass(VuzaCommandContext& c);
void vuza_cmd_port(VuzaCommandContext& c);  // PORT and EPRT
void vuza_cmd_retr(VuzaCommandContext& c);
void vuza_cmd_stor(VuzaCommandContext& c);
void vuza_cmd_cwd(VuzaCommandContext& c);
void vuza_cmd_list(VuzaCommandContext& c);
void vuza_cmd_nlst(VuzaCommandContext& c);
void vuza_cmd_site(VuzaCommandContext& c);
void vuza_cmd_syst(VuzaCommandContext& c);
