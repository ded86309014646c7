// Small fixtures shared by the unit tests.
#pragma once
#include <string>

namespace kltest {

// A fresh directory below $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes text to a file, creating parent directories.
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();

private:
    std::string name_;
    std::string old_;
    bool had_;
};

// A tmpfs of `megabytes` mounted on dir (created) for the life of the object:
// a small volume that a test can fill. Needs root; ok() is false elsewhere.
class TmpfsMount {
public:
    TmpfsMount(const std::string& dir, int megabytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    std::string dir_;
    bool ok_ = false;
    std::string why_;
};

// Writes `file` until its volume has no room left.
void fill_volume(const std::string& file);

}  // namespace kltest
