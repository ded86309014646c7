// kl_kbc_com: the command program of "COM_" devices. The worker starts it as
//   kl_kbc_com [-r RULES] PID WORD SESSION REQUEST
// (WORD "STOR" or "RETR", SESSION the COM session ID, REQUEST the client's
// argument text). It writes its answer into "<gv_rw_tmp>PID.tmp", which the
// worker sends to the client and removes, and exits with the code of the
// first matching rule.
//
// Rules file: one rule per line, blank-separated fields
//   <word> <session pattern> <request pattern> <exit code> <answer text...>
// Word "STOR", "RETR" or "*"; patterns are shell wildcards (fnmatch). The
// answer text may be empty. No match: exit code 1 and "no rule matches".
// '#' starts a comment. The file is -r RULES, else $KL_COM_DEVICE_RULES, else
// kl_kbc_com.rules in the program's directory.
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/config.h"
#include "platform/platform.h"

namespace {

constexpr const char* kProg = "kl_kbc_com";
constexpr const char* kHelp =
    "Usage: kl_kbc_com [-r RULES] PID WORD SESSION REQUEST\n"
    "The command program of COM_ devices: answers REQUEST (the client's\n"
    "argument text of the STOR or RETR named by WORD) from the rules file into\n"
    "the file <gv_rw_tmp>PID.tmp and exits with the code of the matching rule\n"
    "(1 when none matches, 2 for a bad call or rules file).\n"
    "Rules: <word> <session pattern> <request pattern> <exit code> <answer text>\n";

// Client text never starts a line of its own in the answer.
std::string shown(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += c < ' ' || c == 0x7f ? '?' : static_cast<char>(c);
    return out;
}

std::string default_rules_path() {
    if (const char* env = std::getenv("KL_COM_DEVICE_RULES"); env && *env) return env;
    char dir[4096];
    plat_exe_dir(dir, sizeof dir);
    return std::string(dir) + "/kl_kbc_com.rules";
}

bool all_digits(const std::string& s) {
    return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = cm_cli_standard(argc, argv, kProg, kHelp); rc >= 0) return rc;
    int i = 1;
    std::string rules_path;
    if (i + 1 < argc && std::strcmp(argv[i], "-r") == 0) {
        rules_path = argv[i + 1];
        i += 2;
    }
    if (i < argc && argv[i][0] == '-') return cm_cli_usage_error(kProg, "unknown option", argv[i]);
    if (argc - i != 4)
        return cm_cli_usage_error(kProg,
                                  "needs PID WORD SESSION REQUEST, got arguments:", std::to_string(argc - i).c_str());
    const std::string pid = argv[i], word = argv[i + 1], session = argv[i + 2], request = argv[i + 3];
    // The pid names the output file: digits only, so it cannot point elsewhere.
    if (!all_digits(pid)) return cm_cli_usage_error(kProg, "invalid PID", pid.c_str());
    if (rules_path.empty()) rules_path = default_rules_path();

    int code = 1;
    std::string answer = "no rule matches";
    std::ifstream in(rules_path);
    if (!in) {
        code = 2;
        answer = "rules file " + rules_path + " cannot be read";
    }
    std::string line;
    for (int n = 1; in && std::getline(in, line); ++n) {
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::stringstream ss(line);
        std::vector<std::string> f;
        for (std::string w; f.size() < 4 && ss >> w;) f.push_back(w);
        if (f.empty()) continue;
        char* end = nullptr;
        long rc = f.size() == 4 ? std::strtol(f[3].c_str(), &end, 10) : -1;
        if (f.size() != 4 || *end != '\0' || rc < 0 || rc > 255) {
            code = 2;
            answer = "rules file " + rules_path + " line " + std::to_string(n) + " is malformed";
            break;
        }
        if (f[0] != "*" && f[0] != word) continue;
        if (fnmatch(f[1].c_str(), session.c_str(), 0) != 0) continue;
        if (fnmatch(f[2].c_str(), request.c_str(), 0) != 0) continue;
        std::string text;
        std::getline(ss, text);
        text.erase(0, text.find_first_not_of(' '));
        code = static_cast<int>(rc);
        answer = text;
        break;
    }

    const std::string out_path = std::string(read_vuda_default("gv_rw_tmp", "")) + pid + ".tmp";
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", kProg, out_path.c_str(), std::strerror(errno));
        return 2;
    }
    std::string text = "kl_kbc_com: " + shown(word) + " session " + shown(session) + "\n" +
                       "request: " + shown(request) + "\n" + "exit code: " + std::to_string(code) + "\n";
    if (!answer.empty()) text += shown(answer) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0 || !ok) {
        std::fprintf(stderr, "%s: cannot write %s\n", kProg, out_path.c_str());
        return 2;
    }
    return code;
}
