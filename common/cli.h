// The options every program of the service answers the same way: --help and
// --version print on standard output and end with status 0; an option the
// program does not know ends it with one line on standard error and status 2.
#pragma once

// Status of a usage error, for every program.
constexpr int CM_CLI_USAGE_ERROR = 2;

// Looks for --help (or -h) and --version among argv[1..argc-1], up to a "--".
// Prints `help` (which ends with a newline) for the one, or
// "<program> <release> Build: <build id>" for the other, and returns 0.
// Returns -1 when neither was given, so the caller goes on with its own
// parsing.
int cm_cli_standard(int argc, char** argv, const char* program, const char* help);

// Prints "<program>: <what> <arg> (try <program> --help)" as one line on
// standard error, with control characters of arg shown as '?', and returns
// CM_CLI_USAGE_ERROR.
int cm_cli_usage_error(const char* program, const char* what, const char* arg);

// The version text "<release> Build: <build id>" fixed at build time.
const char* cm_cli_version();
