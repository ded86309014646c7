/*
 * Test fixtures that undo their own setup when destroyed: a temporary directory is removed with
 * its contents, an environment variable returns to its earlier state, and a tmpfs mount is
 * detached. Setup failure throws for the directory but is only recorded for the mount, in ok() and
 * why().
 */
#include "test_support.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kltest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp fills the six X's in place, so the template must be a writable string; an empty
    // TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kltest.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    // had_ separates unset from set-to-empty, so the destructor restores exactly the earlier
    // state.
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

TmpfsMount::TmpfsMount(const std::string& dir, int megabytes) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string size = "size=" + std::to_string(megabytes) + "m";
    ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) == 0;
    if (!ok_) why_ = std::string("mount tmpfs: ") + std::strerror(errno) + " (needs root and mount rights)";
}

TmpfsMount::~TmpfsMount() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void fill_volume(const std::string& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(4096, 'x');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
}

}  // namespace kltest
