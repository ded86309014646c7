// Helpers of the cpio and SIDF analyser tests: a recording media-path side,
// feeding a stream in blocks of chosen sizes, and running real archivers.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "analysers/analyser_io.h"
#include "common/log.h"
#include "support/test_support.h"

extern char** environ;

namespace kltest {

// Records what an analyser writes; settings as the test wants them.
class RecordingIo : public AnalyserIo {
public:
    std::string lis, hdr, trl;
    std::vector<AnalyserMember> members;
    AnalyserSegments segs;
    bool v2 = false;
    bool compress = false;

    void segments(AnalyserSegments* out) override { *out = segs; }
    void write(AnalyserFile file, const void* data, size_t length) override {
        std::string& s = file == AnalyserFile::Lis ? lis : file == AnalyserFile::Hdr ? hdr : trl;
        s.append(static_cast<const char*>(data), length);
    }
    void member(const AnalyserMember& m) override { members.push_back(m); }
    bool lis_v2() const override { return v2; }
    bool compressed() const override { return compress; }
};

// Block sizes for one feeding: all of it, fixed sizes, or random sizes.
inline std::vector<size_t> cuts_fixed(size_t total, size_t block) {
    std::vector<size_t> v;
    for (size_t at = 0; at < total; at += block) v.push_back(std::min(block, total - at));
    return v;
}
inline std::vector<size_t> cuts_random(size_t total, size_t max_block, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> d(1, max_block);
    std::vector<size_t> v;
    for (size_t at = 0; at < total;) {
        size_t n = std::min(d(rng), total - at);
        v.push_back(n);
        at += n;
    }
    return v;
}

// Runs a program with an argument vector (no shell), in `cwd`, with stdin
// and stdout redirected to files when given ("" keeps them; stderr goes to
// /dev/null). Returns its exit status, -1 when it could not start.
inline int run_program(const std::vector<std::string>& argv, const std::string& cwd, const std::string& in,
                       const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) < 0) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A log of this process in a temporary directory for the life of the object,
// written at the given "Log_Levels" ("-1": off, so that the analysers' traces
// stay out of the test output; "6": every level); text() reads it back.
class ScopedLog {
public:
    explicit ScopedLog(const std::string& levels) {
        LogResetForTest();
        write_file(dir_.file("vuza.ini"), "[VUZA_Logging]\nLog_Directory=" + dir_.file("logs") +
                                              "\nLog_Size=100000\nLog_Levels=" + levels + "\n");
        char err[512];
        OpenLog("vuza_ftp", false, err, sizeof err);
    }
    ~ScopedLog() { LogResetForTest(); }
    ScopedLog(const ScopedLog&) = delete;
    ScopedLog& operator=(const ScopedLog&) = delete;
    std::string text() const { return read_file(LogGetPath()); }

private:
    TempDir dir_;
    ScopedEnv ini_{"KL_VUZA_INI", dir_.file("vuza.ini")};
    ScopedEnv reg_{"KL_REGISTRY_ROOT", dir_.file("registry")};
    ScopedEnv events_{"KL_EVENT_LOG_FILE", dir_.file("events.log")};
};

}  // namespace kltest
