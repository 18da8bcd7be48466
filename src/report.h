// report.h - everything the run prints on stderr goes through here, so a fatal
// error and the progress line on a terminal never garble each other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

// --- the end of a run, for its result record ---

// The text of the message the run ended with: what fatal() printed, else what note_fault()
// kept, else the last line printed. No trailing newline.
std::string end_message();
// The run will end with status 1 for `code` (a verify difference, faulty replies): keeps the
// last line printed as its message.
void note_fault(const char *code);

// --- interrupts ---

// SIGINT, SIGTERM, SIGHUP: the first asks the run to stop before its next command; a second
// gives the port back and ends the process at once.
void install_interrupt_handlers();
// Called before each new command goes to the target: ends the run if a signal asked for it.
void stop_if_interrupted();
// What a second signal writes to `fd` before it ends the process: `head` then
// ,"written":N,"seconds":S}\n (a record line with its last two fields still open).
void set_interrupt_record(int fd, const std::string &head, std::uint64_t start_ns);

// --- several boards at once ---

// In a gang's child: progress goes to `fd` as "P <W|V> done total" lines for the parent.
void progress_to(int fd);
// In the gang's parent: `text` becomes the progress line on a terminal (empty takes it off).
void progress_show(const std::string &text);
// Writes `line` (ending in a newline) to `to` as it stands, around the progress line.
void relay_line(std::FILE *to, std::string_view line);
