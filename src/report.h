// report.h - everything the run prints on stderr goes through here, so a fatal
// error and the progress line on a terminal never garble each other.
#pragma once

#include <cstdint>

// Print to stderr and end the run with status 1 (stdout is flushed by exit).
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// printf to stderr; takes the progress line off the screen first and redraws it after.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "Prompt was %c" and the like, the byte as received. On a terminal a byte that is not
// printable ASCII shows as \xHH: an ESC or a NUL from the line must not drive the screen.
void say_char_line(const char *label, std::uint8_t byte);

// Self-updating progress line, drawn only when stderr is a terminal and the
// debug level is 1 or 2; otherwise every call is a no-op.
bool progress_enabled();
void progress_begin(const char *what, std::uint64_t total);
void progress_advance(std::uint64_t n);
void progress_end();
// The closing "time taken / average rate" line, after the run, on a terminal only.
void progress_summary();
