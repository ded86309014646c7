// Environment set-up for the programs of the system: variables from kl.ini,
// the database port and the program directories in PATH.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"

namespace {

// Longest "NAME=value" text passed on for one ENVIRONMENT entry; a longer entry is cut to this
// many characters, so the value given to setenv is whatever remains after "NAME=" within the
// limit.
constexpr size_t kMaxEnvEntry = 4095;  // "NAME=value" of one ENVIRONMENT entry
// "PATH=" plus the extended path must stay below this; otherwise i_setenv_redude returns -3 and
// PATH is left as it was.
constexpr size_t kMaxPath = 4000;      // "PATH=..." after the additions
constexpr const char* kEnvSection = "ENVIRONMENT";
constexpr const char* kDbProgram = "kl_db";

// Deleter for the unique_ptr in export_environment_section, so the dictionary from iniparser_load
// is freed on each return from that function.
struct DictFree {
    void operator()(dictionary* d) const { iniparser_freedict(d); }
};

// Replaces every %VAR% by the value of VAR; a missing variable is left out.
// A lone '%' stays as it is.
std::string expand(std::string_view value) {
    std::string out;
    size_t i = 0;
    while (i < value.size()) {
        size_t open = value.find('%', i);
        // With no opening '%', close is npos as well, so the rest of the text is copied as is.
        // Example: "%A%B%" with A set appends A's value, then finds a lone '%' in "B%" and keeps
        // "B%".
        size_t close = open == std::string_view::npos ? open : value.find('%', open + 1);
        if (close == std::string_view::npos) {
            out.append(value.substr(i));
            break;
        }
        out.append(value.substr(i, open - i));
        std::string var(value.substr(open + 1, close - open - 1));
        // "%%" gives an empty name, which is never looked up, so it disappears like a missing
        // variable.
        const char* sub = var.empty() ? nullptr : std::getenv(var.c_str());
        if (sub)
            out.append(sub);
        else
            trace("i_setenv_redude: ATTENTION: didn't got sub value [%%%s%%] >> skip it!", var.c_str());
        // Scanning resumes after the closing '%', so one '%' never serves as both the end of one
        // name and the start of the next.
        i = close + 1;
    }
    return out;
}

// Reads the ENVIRONMENT section of the ini file found via KL_INI, expands each value and sets it.
// Expansion uses getenv, so an entry can refer to a variable set by an entry handled earlier in
// the loop.
void export_environment_section() {
    char ini[4096];
    char err[512];
    if (!i_GET_ROOT_FOR_INI("KL_INI", ini, sizeof ini, err, sizeof err)) {
        LogPrintf("%l0 i_setenv_redude: Error could not find kl.ini file: [%s]", err);
        return;
    }
    trace("%l* i_setenv_redude: Set environment variables via [%s] section [%s]", ini, kEnvSection);
    std::unique_ptr<dictionary, DictFree> d(iniparser_load(ini));
    if (!d) {
        LogPrintf("%l0 i_setenv_redude: iniparser_load(%s) failed", ini);
        return;
    }
    int n = iniparser_getsecnkeys(d.get(), kEnvSection);
    if (n == 0) trace("i_setenv_redude: No environment variables defined in kl.ini [%s]", ini);
    for (int i = 0; i < n; ++i) {
        const char* key = iniparser_getseckey(d.get(), kEnvSection, i);
        if (!key) break;
        // iniparser returns keys as "section:key", so the section name and its ':' are skipped to
        // get the variable name.
        std::string name(key + std::strlen(kEnvSection) + 1);
        // setenv rejects a name containing '=', so such keys are skipped rather than set.
        if (name.empty() || name.find('=') != std::string::npos) continue;
        std::string value = expand(iniparser_getstring(d.get(), key, ""));
        std::string entry = name + "=" + value;
        if (entry.size() > kMaxEnvEntry) entry.resize(kMaxEnvEntry);
        trace("%l* i_setenv_redude: putenv [%s]", entry.c_str());
        // setenv copies; the value is whatever fitted into the entry.
        if (::setenv(name.c_str(), entry.c_str() + name.size() + 1, 1) != 0)
            LogPrintf("%l0 i_setenv_redude: putenv [%s] failed", entry.c_str());
    }
}

// Matches whole colon-separated components only: "/a:/b" contains "/b", but "/a/b" does not
// contain "/a". The "<=" also visits an empty last component, and i = size + 1 ends the loop.
bool path_has(std::string_view path, std::string_view dir) {
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find(':', i);
        if (j == std::string_view::npos) j = path.size();
        if (path.substr(i, j - i) == dir) return true;
        i = j + 1;
    }
    return false;
}

}  // namespace

// Returns 1 when PATH is set or needs no change. Returns 0 when PGPORT cannot be set, or when the
// db program has no port key. Returns -1 to -4 for failures of the PATH step. The steps run in
// order: environment section, then PGPORT, then PATH.
int i_setenv_redude(const char* command_line) {
    std::string_view cmd(command_line ? command_line : "");
    while (!cmd.empty() && (cmd.front() == ' ' || cmd.front() == '\t')) cmd.remove_prefix(1);
    std::string cmd_s(cmd);
    trace("i_setenv_redude [%s]", cmd_s.c_str());

    // Matches "service" anywhere in the command line, not just as its first word.
    if (cmd.find("service") != std::string_view::npos) export_environment_section();

    // The first word counts as the db program when it ends in "kl_db": "/x/bin/kl_db -d" matches,
    // "kl_dbx" does not.
    std::string_view first_word = cmd.substr(0, cmd.find_first_of(" \t"));
    bool is_db = first_word.size() >= std::strlen(kDbProgram) &&
                 first_word.substr(first_word.size() - std::strlen(kDbProgram)) == kDbProgram;

    char value[1024];
    char err[512];
    if (i_READ_INI("KL_INI", "SERVER", "gv_port_db", value, sizeof value, err, sizeof err)) {
        const char* old = std::getenv("PGPORT");
        // PGPORT is set only when it is missing or differs from the ini value.
        if (!old || std::strcmp(old, value) != 0) {
            if (::setenv("PGPORT", value, 1) != 0) {
                char entry[1100];
                cm_snprintf(entry, sizeof entry, "PGPORT=%s", value);
                LogPrintf("error in putenv [%s]", entry);
                std::fprintf(stderr, "error in putenv [%s]\n", entry);
                return 0;
            }
        }
    } else if (is_db) {
        LogPrintf("key gv_port_db not found in kl.ini");
        std::fprintf(stderr, "key gv_port_db not found in kl.ini\n");
        return 0;
    }

    char ro[1024];
    if (!i_READ_INI("KL_INI", "PATHES", "gv_ro", ro, sizeof ro, err, sizeof err)) {
        LogPrintf("i_setenv_redude: ERROR: i_READ_INI(gv_ro) failed");
        return -1;
    }
    std::string base(ro);
    // Ensures exactly one '/' before "bin": "/opt/kl" and "/opt/kl/" both give
    // "/opt/kl/bin/redude".
    if (base.back() != '/') base += '/';
    std::string bin = base + "bin/redude", db = is_db ? base + "bin/db" : std::string(), kms = base + "bin/kms";

    const char* path = std::getenv("PATH");
    if (!path) {
        LogPrintf("i_setenv_redude: ERROR: getenv(PATH) returned 0");
        return -2;
    }
    std::string new_path(path);
    size_t len_bin = 0, len_db = 0, len_kms = 0;
    // Directories are appended in the order bin, db, kms; an empty db (not the db program) is
    // skipped. The len_* values only feed the error log.
    for (auto [dir, len] : {std::pair{&bin, &len_bin}, std::pair{&db, &len_db}, std::pair{&kms, &len_kms}}) {
        if (dir->empty() || path_has(new_path, *dir)) continue;
        *len = dir->size();
        // No leading ':' when PATH is empty.
        if (!new_path.empty()) new_path += ':';
        new_path += *dir;
    }
    size_t len_path = std::strlen(path);
    // An unchanged length means nothing was appended, so setenv is skipped.
    if (new_path.size() == len_path) return 1;
    if (std::strlen("PATH=") + new_path.size() >= kMaxPath) {
        LogPrintf(
            "i_setenv_redude: ERROR: iStrLenRoBin %d + iStrLenRoDb %d + iStrLenRoKms %d + iStrLenPath %d >= "
            "iSizeOfPath %d",
            static_cast<int>(len_bin), static_cast<int>(len_db), static_cast<int>(len_kms), static_cast<int>(len_path),
            static_cast<int>(kMaxPath));
        return -3;
    }
    trace("i_setenv_redude: putenv(PATH=%s)", new_path.c_str());
    if (::setenv("PATH", new_path.c_str(), 1) != 0) {
        LogPrintf("i_setenv_redude: ERROR: putenv(szPath) failed");
        return -4;
    }
    return 1;
}
