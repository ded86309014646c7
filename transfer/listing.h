// Directory listings of the current directory over the data connection.
#pragma once

// Long listing of every entry of the current directory, one line sent per
// entry as soon as it is formatted (send failures are ignored). `argument`
// is not a pattern: the whole directory is listed. Returns 0 when the
// directory was read and closed, -1 when it cannot be read.
int ListDirectory(int sock, const char* argument);

// Name listing ("." and ".." left out) when argument is a single blank (NLST
// without argument); the long listing otherwise. Same results.
int ListNames(int sock, const char* argument);
