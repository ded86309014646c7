// kbc_com_interface: the COM authorization command. Decides whether a client
// may read or write a saveset from a small rules file and prints the answer
// line the transfer service reads:
//   message=kl_kbc_com-I019-KBC_COM ...   allowed (exit code 0)
//   message=kl_kbc_com-E020-KBC_COM ...   denied (exit code 1)
//   message=kl_kbc_com-E021-KBC_COM ...   bad call or rules file (exit code 2)
//
// Rules file: one rule per line, blank-separated fields
//   <operation> <client pattern> <saveset pattern> <device pattern> allow|deny
// Operation is "auth_read", "auth_write" or "*". Patterns are shell
// wildcards (fnmatch); the client pattern matches when one of the client's
// names matches it, ignoring case; the device pattern "-" matches only an
// empty device (file-system and pipe transfers). The first matching rule
// decides; no match denies. '#' starts a comment.
// The file is -r FILE, else $KL_KBC_COM_RULES, else kbc_com_interface.rules
// in the directory the program was started from (bin_dir for the service,
// also when the program there is a link).
#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cli.h"
#include "platform/platform.h"

namespace {

constexpr const char* kPrefix = "message=kl_kbc_com-";

struct Request {
    std::string operation, target, saveset, clients, device, label;
};

// Values come from clients: no control character reaches the output, so a
// value can never start a line of its own.
std::string shown(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += c < ' ' || c == 0x7f ? '?' : static_cast<char>(c);
    return out;
}

int answer(const char* code, const std::string& text, int exit_code) {
    std::printf("%s%s-KBC_COM %s\n", kPrefix, code, shown(text).c_str());
    return exit_code;
}

constexpr const char* kHelp =
    "Usage: kbc_com_interface [-r RULES] -A auth_read|auth_write -C TARGET -s SAVESET -c CLIENTS\n"
    "                         [-d DEVICE] [-t LABEL]\n"
    "Decides from the rules file whether CLIENTS may read or write SAVESET and\n"
    "prints one answer line: I019 allowed (exit 0), E020 denied (exit 1),\n"
    "E021 bad call or rules file (exit 2).\n";

// A bad call is answered like any other: the one answer line the service
// reads, exit code 2.
int usage_error(const std::string& why) { return answer("E021", why, 2); }

bool client_matches(const std::string& pattern, const std::string& clients) {
    std::stringstream ss(clients);
    std::string name;
    while (std::getline(ss, name, ','))
        if (!name.empty() && fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    return clients.empty() && pattern == "*";
}

bool device_matches(const std::string& pattern, const std::string& device) {
    if (pattern == "-") return device.empty();
    return fnmatch(pattern.c_str(), device.c_str(), 0) == 0;
}

std::string default_rules_path(const char* argv0) {
    if (const char* env = std::getenv("KL_KBC_COM_RULES"); env && *env) return env;
    std::string started(argv0 ? argv0 : "");
    size_t slash = started.rfind('/');
    if (slash != std::string::npos) return started.substr(0, slash + 1) + "kbc_com_interface.rules";
    char dir[4096];
    plat_exe_dir(dir, sizeof dir);
    return std::string(dir) + "/kbc_com_interface.rules";
}

}  // namespace

int main(int argc, char** argv) {
    Request req;
    std::string rules_path;
    bool have_op = false;
    if (int rc = cm_cli_standard(argc, argv, "kbc_com_interface", kHelp); rc >= 0) return rc;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) return usage_error("option " + opt + " needs a value");
        std::string value = argv[++i];
        if (opt == "-A")
            req.operation = value, have_op = true;
        else if (opt == "-C")
            req.target = value;
        else if (opt == "-s")
            req.saveset = value;
        else if (opt == "-c")
            req.clients = value;
        else if (opt == "-d")
            req.device = value;
        else if (opt == "-t")
            req.label = value;
        else if (opt == "-r")
            rules_path = value;
        else
            return usage_error("unknown option " + opt);
    }
    if (!have_op || (req.operation != "auth_read" && req.operation != "auth_write"))
        return usage_error("operation must be auth_read or auth_write");
    if (rules_path.empty()) rules_path = default_rules_path(argv[0]);

    std::ifstream in(rules_path);
    if (!in) return answer("E021", "Rules file " + rules_path + " cannot be read.", 2);
    const std::string what = req.operation + " of saveset '" + req.saveset + "' for client '" + req.clients + "'";
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::stringstream ss(line);
        std::vector<std::string> f;
        for (std::string w; ss >> w;) f.push_back(w);
        if (f.empty()) continue;
        if (f.size() != 5 || (f[4] != "allow" && f[4] != "deny"))
            return answer("E021", "Rules file " + rules_path + " line " + std::to_string(n) + " is malformed.", 2);
        if (f[0] != "*" && f[0] != req.operation) continue;
        if (!client_matches(f[1], req.clients)) continue;
        if (fnmatch(f[2].c_str(), req.saveset.c_str(), 0) != 0) continue;
        if (!device_matches(f[3], req.device)) continue;
        if (f[4] == "allow")
            return answer("I019", "Access granted: " + what + " (rule line " + std::to_string(n) + ").", 0);
        return answer("E020", "Access denied: " + what + " (rule line " + std::to_string(n) + ").", 1);
    }
    return answer("E020", "Access denied: " + what + " (no rule matches).", 1);
}
