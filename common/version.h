#pragma once
// Release name and build id of this build, shown in greetings, logs and
// --version. The build id (the short commit) is filled in by CMake at
// configure time in one generated file, so that a new commit rebuilds only it.
extern const char kl_release_name[];
extern const char kl_build_id[];
