// Configuration: the registry's install keys, ini files, logical path names
// and VUDA variables. Functions return 1 for success and 0 for failure and
// write the reason into the caller's error buffer, passed last.
#pragma once
#include <cstddef>

constexpr const char* KL_INSTALL_KEY = "SOFTWARE\\Rezudori\\redude";
constexpr const char* KL_INSTALL_KEY_ALT = "Software\\Vor\\redude";

int i_GET_ROOT_FOR_INI(const char* value_name, char* out, size_t out_size, char* errbuf, size_t errbuf_size);
int i_GET_REG_VALUE(const char* key, const char* value_name, char* out, size_t out_size, char* errbuf,
                    size_t errbuf_size);
int i_SET_REG_VALUE(const char* path, const char* value_name, int type, const void* data, size_t size);
int i_INI_SCAN(char* out /* 256 */);
int i_GetPrivateProfileString(const char* file, const char* section, const char* key, char* out, size_t out_size,
                              char* errbuf, size_t errbuf_size);
int i_READ_INI(const char* value_name, const char* section, const char* key, char* out, size_t out_size,
               char* errbuf, size_t errbuf_size);
int resolve_path(char* path, size_t size);
int resolve_vuda(char* text, size_t size);
// op 'r', 'R', 'w', 'd'; buf holds at least 512 bytes.
char* vuda(char op, const char* name, char* buf);
const char* read_vuda(const char* name);
const char* read_vuda_default(const char* name, const char* def);
long i_read_vuda_default_long(const char* name, long def);
bool b_is_vuda_set(const char* name);
const char* read_2_vuda_default(const char* name, const char* fallback, const char* def);
bool file_exist(const char* path);
int i_setenv_redude(const char* command_line);

// Windows profile-function semantics, used for the service's own ini file
// (the worker's VUZA_Thread keys, the log settings): blanks around '=' are
// allowed, a missing file, section or key gives `def`. Result cut to size.
void cm_profile_string(const char* file, const char* section, const char* key, const char* def, char* out,
                       size_t size);
int cm_profile_int(const char* file, const char* section, const char* key, int def);

// Path of the transfer service's ini file: $KL_VUZA_INI when the master handed
// one down, otherwise the registry value "VUZA_INI" of the install key.
// Empty when neither is set.
void cm_vuza_ini_path(char* out, size_t size);

// Dictionary ini parser.
struct dictionary;
dictionary* iniparser_load(const char* file);
void iniparser_freedict(dictionary* d);
int iniparser_getsecnkeys(const dictionary* d, const char* section);
// n-th key ("section:key") of a section, null when out of range.
const char* iniparser_getseckey(const dictionary* d, const char* section, int n);
const char* iniparser_getstring(const dictionary* d, const char* key, const char* def);
int iniparser_set(dictionary* d, const char* key, const char* value);
void iniparser_unset(dictionary* d, const char* key);
void iniparser_dump(const dictionary* d, void* file /* FILE* */);
void iniparser_dump_ini(const dictionary* d, void* file /* FILE* */);
void dictionary_dump(const dictionary* d, void* file /* FILE* */);
