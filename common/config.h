// Configuration: the registry's install keys, ini files, logical path names
// and VUDA variables. Functions return 1 for success and 0 for failure and
// write the reason into the caller's error buffer, passed last (a null
// buffer is allowed). Outputs are terminated and cut to the size given.
//
// Several functions keep their result in static storage (read_vuda, vuda 'w')
// and are meant to be called from one thread at a time.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

constexpr const char* KL_INSTALL_KEY = "SOFTWARE\\Rezudori\\redude";
constexpr const char* KL_INSTALL_KEY_ALT = "Software\\Vor\\redude";
// Key whose subkeys hold the registry VUDA variables (default value).
constexpr const char* KL_VUDA_KEY = "SOFTWARE\\Rezudori\\redude\\VUDA";

// Value types of i_SET_REG_VALUE (the Windows numbers); the stored bytes are
// the same whatever the type.
constexpr int KL_REG_SZ = 1;
constexpr int KL_REG_EXPAND_SZ = 2;
constexpr int KL_REG_BINARY = 3;
constexpr int KL_REG_DWORD = 4;

// ------------------------------------------------------- registry and ini paths

// Path of the ini file named by registry value `value_name` ("KL_INI" when
// null or empty). A name containing '/' or '\\' is a path already and is
// copied unchanged. Otherwise the value is looked up in the key named by
// $REDUDE_INI (when set), then "Software\Vor\redude", then
// "Software\Rezudori\redude"; first hit wins. 0 with
// "GET_ROOT_FOR_INI: NO REDUDE REGISTRY KEY FOUND: HKEY_LOCAL_MACHINE\\<key>\\<value>"
// when none has it.
int i_GET_ROOT_FOR_INI(const char* value_name, char* out, size_t out_size, char* errbuf, size_t errbuf_size);

// Reads value `value_name` of `key` (below HKEY_LOCAL_MACHINE) into out.
// 0 with "GET_REG_VALUE: registry HKEY_LOCAL_MACHINE\\<key> - <value> not found".
int i_GET_REG_VALUE(const char* key, const char* value_name, char* out, size_t out_size, char* errbuf,
                    size_t errbuf_size);

// Sets a value of an existing key. `path` may begin with a root name (HKLM,
// HKEY_LOCAL_MACHINE, HKCU, ..., followed by one separator); without one the
// root is HKEY_LOCAL_MACHINE. Other roots than HKEY_LOCAL_MACHINE are kept in
// a top-level key of their long name. `type` is one of KL_REG_*; `size`
// bytes of `data` are stored. Failures are logged ("%l0 Could not open
// registry [%s]", "%l0 Could not write into registry"); 1 / 0.
int i_SET_REG_VALUE(const char* path, const char* value_name, int type, const void* data, size_t size);

// "KL_INI" of the install key into out (256 bytes). On failure out holds
// "registry HKEY_LOCAL_MACHINE\\SOFTWARE\\Rezudori\\redude - KL_INI", 0.
int i_INI_SCAN(char* out /* 256 */);

// ------------------------------------------------------------ strict ini reader

// Reads `key` of `section` from `file` with the system's strict rules: '#'
// lines and empty lines are skipped; the section may be given with or
// without brackets and compares case-insensitively (null or empty section:
// the whole file); the key matches case-insensitively as the prefix
// "<key>=" of a line, so a blank before '=' never matches; the value is the
// rest of the line with trailing blanks removed. The first "%(name)" in the
// value is replaced by the value of `name` in the same section, else in
// "[DEFAULT]" (recursively, at most 16 levels). Lines are cut at 1,023
// characters. On success errbuf is emptied; on failure 0 with texts such as
// "i_GetPrivateProfileString: SECTION NOT FOUND: [sec]." and
// "i_GetPrivateProfileString: KEY VALUE NOT FOUND." (empty value).
int i_GetPrivateProfileString(const char* file, const char* section, const char* key, char* out, size_t out_size,
                              char* errbuf, size_t errbuf_size);

// Collects, in file order, the values of several entries of a section with
// the rules of i_GetPrivateProfileString; the form of `key` selects them:
//   "name"    every entry whose key is exactly name;
//   "name#"   every entry name<decimal number> whose number reads back
//             unchanged (others are skipped with a "%l3" log line);
//   "name##"  as "name#", each stored as "<text after last '_' of the key>:<value>"
//             (the value alone when the key has no '_').
// Values are appended to *out. 1 when at least one value was collected;
// otherwise 0 with "i_GetPrivateProfileString: FILE NOT FOUND OR ACCESS
// PROBLEM: <file>.", "i_GetPrivateProfileList: SECTION NOT FOUND: <[sec]>.",
// "i_GetPrivateProfileList: KEY NOT FOUND <[sec]><key>" (next section
// reached) or "i_GetPrivateProfileList: KEY NOT FOUND: <key>" (end of file).
// A %() reference that resolves nowhere fails the call with its text.
int cm_GetPrivateProfileValues(const char* file, const char* section, const char* key, std::vector<std::string>* out,
                               char* errbuf, size_t errbuf_size);

// i_GET_ROOT_FOR_INI(value_name or "KL_INI") then i_GetPrivateProfileString.
// out is emptied first. On failure traces "READ_INI: <value> <section> <key>
// not found" and returns 0 with the reason in errbuf.
int i_READ_INI(const char* value_name, const char* section, const char* key, char* out, size_t out_size, char* errbuf,
               size_t errbuf_size);

// ---------------------------------------------------------------- path names

// Turns "name:rest" into the "[Pathes]" value of name in the system ini file
// followed directly by rest; a name alone gives the value. The ':' is looked
// for from the third character on (a drive letter stays); a name part with
// '/' or '\\' leaves path unchanged, and so does a name not found (traced).
// The result is cut to size. Always 1.
int resolve_path(char* path, size_t size);

// As resolve_path with a VUDA instead of "[Pathes]" ("name:rest", a leading
// ':' skipped). 1 when the VUDA was set and text replaced, 0 with text
// unchanged otherwise.
int resolve_vuda(char* text, size_t size);

// --------------------------------------------------------------------- VUDA
// A VUDA is a named text value. Names beginning with "gv_" live in the
// registry (default value of KL_VUDA_KEY\<name>); others in the file
// "<value of gv_rw_vuda><name>.sgv". A name must be a plain name (no '/',
// '\\', "..", at most 255 characters); others read as "???" and cannot be
// written.

// The VUDA store; buf holds at least 512 bytes and is returned (for 'w' a
// static copy of the value, or "???").
//   'r'  read into buf (at most 255 characters), "???" when unset;
//   'R'  read, then delete;
//   'w'  write buf (at most 510 characters);
//   'd'  delete: buf holds a number of days; registry names may hold one '*'
//        (pattern of the text before and after it); keys written no later
//        than now minus that many days are deleted and buf becomes
//        "<n> GLBVs deleted". A file VUDA is removed whatever buf holds;
//   other: buf = "??? invalid service <op>".
// "MyVersion" read with 'r' gives the library's identification line.
char* vuda(char op, const char* name, char* buf);

// Text of a file VUDA: its lines (at most 510 characters each, line feed and
// carriage return removed) joined; when the join reaches 511 characters it is
// cut there and its last character becomes '>'. 1 with the text in out (cut
// to size); 0 with out = "???" for a missing or empty file.
int cm_read_vuda_file(const char* path, char* out, size_t size);

// Static copy of the value, or "???".
const char* read_vuda(const char* name);
// The value, or def when it starts with '?' (static storage, or def itself).
const char* read_vuda_default(const char* name, const char* def);
// The value as a long, or def when unset (both logged at level 3).
long i_read_vuda_default_long(const char* name, long def);
// True when the value begins with 'y', 'Y' or '1'.
bool b_is_vuda_set(const char* name);
// For a name without "gv_": the VUDA "<fallback>_<name>", then fallback,
// then def. For a "gv_" name: name, then fallback, then def.
const char* read_2_vuda_default(const char* name, const char* fallback, const char* def);

// True when the status of path can be read.
bool file_exist(const char* path);

// Prepares the environment for a program of the system: "ENVIRONMENT"
// entries of kl.ini (for command lines containing "service"), PGPORT from
// "[SERVER]" gv_port_db, and the bin directories below "[PATHES]" gv_ro in
// PATH (':'-separated, '/'-built). 1 on success or nothing to do; 0 for the
// PGPORT failures; -1 gv_ro missing, -2 no PATH, -3 PATH too long, -4
// putenv failed.
int i_setenv_redude(const char* command_line);

// ------------------------------------------------------ Windows profile rules

// Windows profile-function semantics, used for the service's own ini file
// (the worker's VUZA_Thread keys, the log settings): blanks around the key
// and '=' are allowed, section and key compare case-insensitively, lines
// starting with ';' or '#' are comments, the value is trimmed and one pair of
// enclosing quotes removed. The first section of a name and the first key in
// it count. A missing file, section or key gives `def` (null = ""); a key
// present with an empty value gives "". Result cut to size.
void cm_profile_string(const char* file, const char* section, const char* key, const char* def, char* out, size_t size);
// The same key read as a decimal integer (leading digits as atoi; clamped to
// int); a missing or empty value gives def.
int cm_profile_int(const char* file, const char* section, const char* key, int def);

// Path of the transfer service's ini file: $KL_VUZA_INI when the master handed
// one down, otherwise the registry value "VUZA_INI" of the install key.
// Empty when neither is set.
void cm_vuza_ini_path(char* out, size_t size);

// Reads the next line of f without its line feed into *line, keeping at most
// max_chars characters (the rest of a longer line is dropped, never read as
// a line of its own). false at end of file.
bool cm_next_line(FILE* f, std::string* line, size_t max_chars);

// ------------------------------------------------------- dictionary ini parser
// Maps "section:key" to a value, in load order. Names keep their case and
// compare case-insensitively. The dictionary owns its texts; returned
// pointers stay valid until the entry is changed or the dictionary is freed.
struct dictionary;

// Loads a whole ini file ("-" reads standard input): "[section]" lines open
// a section, "key = 'quoted value'" keeps the quoted text, "key = value #
// comment" keeps the value up to '#', trimmed; other lines are skipped.
// Lines are cut at 1,024 characters. Null (logged) for an empty name or a
// file that cannot be opened. Free with iniparser_freedict.
dictionary* iniparser_load(const char* file);
void iniparser_freedict(dictionary* d);
// Number of entries "section:..." of a section.
int iniparser_getsecnkeys(const dictionary* d, const char* section);
// n-th key ("section:key") of a section in load order, null when out of range.
const char* iniparser_getseckey(const dictionary* d, const char* section, int n);
// Value of "section:key" (case-insensitive), or def.
const char* iniparser_getstring(const dictionary* d, const char* key, const char* def);
// Sets (adds or replaces) an entry; value may be null (a section entry).
// 0 on success, -1 on failure.
int iniparser_set(dictionary* d, const char* key, const char* value);
// Removes an entry when present.
void iniparser_unset(dictionary* d, const char* key);
// Dumps to a FILE*: "[%s]=[%s]\n" per entry ("[%s]=UNDEF\n" without value).
void iniparser_dump(const dictionary* d, void* file /* FILE* */);
// Dumps as an ini file: "\n[%s]\n" per section and "%s = %s\n" per entry.
void iniparser_dump_ini(const dictionary* d, void* file /* FILE* */);
// Dumps "%20s\t[%s]\n" per entry, "empty dictionary\n" when empty.
void dictionary_dump(const dictionary* d, void* file /* FILE* */);
