// Directory listings of the current directory over the data connection.
#pragma once

// Long listing of every entry of the current directory, one line sent per
// entry as soon as it is formatted (send failures are ignored). Sizes are
// 64-bit; control characters of names are shown as '?'; symbolic links and
// the service's own lock and temporary files (VUZA_INTERNAL_PREFIX) are
// left out. `argument`
// is not a pattern: the whole directory is listed. Returns 0 when the
// directory was read and closed, -1 when it cannot be read.
int ListDirectory(int sock, const char* argument);

// Name listing ("." and ".." left out, names shown and left out as in the
// long listing) when argument is a single blank (NLST without argument);
// the long listing otherwise. Same results.
int ListNames(int sock, const char* argument);
