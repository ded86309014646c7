// The command table and the handlers the command loop dispatches to.
#pragma once
#include <cstddef>

#include "common/vuza_table.h"

struct VuzaCommand {
    const char* name;  // null for the end entry
    int code;
    bool implemented;  // only HELP shows it
    const char* syntax;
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
