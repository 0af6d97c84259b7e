// The shell's "open" action: a file opens in the program the desktop associates with it, a
// directory in the file browser. On Linux the desktop's opener, xdg-open, does this; it is started
// with fork/exec and an argument vector, never through a shell.
//
// Stand-in setting (read when asked):
//   DOVEL_SHELL_OPEN   the opener program to run instead of xdg-open (a name looked up in PATH or
//                      a path); tests put a recorder here.
#pragma once

#include "winsys.h"

// Results of ShellExecuteW at or below 32 (failures).
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;

// Only the verb "open" (or none, which means "open") with no parameters and no working
// directory. The opener receives exactly one argument, the file as a Linux path; a path that
// begins with "-" is given as "./-..." so that it can never be read as an option. The call waits
// for the opener's answer for at most half a second: an opener that ends by then gives its
// result, one still running has taken the file (a generic opener runs as long as the program it
// started) and runs on without the caller, which never becomes its parent, so nothing is left
// to reap. Result: a value above 32 when the opener accepted the file or still runs; SE_ERR_FNF
// when it reports no such file; SE_ERR_NOASSOC when it knows no program for it, fails or cannot
// be started; SE_ERR_OOM when no process can be made. The show command is accepted but has no
// effect: the opener offers no way to ask for a hidden window.
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, int showCommand);
