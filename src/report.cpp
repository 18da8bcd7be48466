// report.cpp - stderr messages, fatal exits and the progress line on a terminal.
#include "report.h"

#include "state.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

struct progress_state {
    bool shown = false;          // line currently on the screen
    bool active = false;         // between progress_begin and progress_end
    const char *what = "";
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    clock_type::time_point start{};
    clock_type::time_point last_draw{};
    // Totals over the whole run, for the closing line.
    std::uint64_t run_bytes = 0;
    double run_seconds = 0;
    bool any = false;
};

progress_state prog;
bool line_open = false;  // the last text on stderr did not end its line (a trace in progress)

__attribute__((format(printf, 1, 0))) void put(const char *fmt, va_list ap)
{
    char small[512];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    // fwrite with the length: "%c" of a NUL byte is part of the text.
    if (std::size_t(n) < sizeof small) {
        std::fwrite(small, 1, std::size_t(n), stderr);
    } else {
        std::string big(std::size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, again);
        std::fwrite(big.data(), 1, std::size_t(n), stderr);
    }
    va_end(again);
    if (n > 0)
        line_open = (n < int(sizeof small) ? small[n - 1] : '\n') != '\n';
}

bool progress_wanted()
{
    return (debug == 1 || debug == 2) && isatty(STDERR_FILENO) == 1;
}

void erase_line()
{
    if (prog.shown) {
        std::fputs("\r\033[K", stderr);
        prog.shown = false;
    }
}

void draw_line()
{
    const double secs = std::chrono::duration<double>(clock_type::now() - prog.start).count();
    const double rate = secs > 0 ? double(prog.done) / secs : 0;
    const unsigned pct = prog.total ? unsigned(prog.done * 100 / prog.total) : 100;
    char left[32] = "--";
    if (rate > 0 && prog.done < prog.total)
        std::snprintf(left, sizeof left, "%.0f s left", double(prog.total - prog.done) / rate);
    else if (prog.done >= prog.total)
        std::snprintf(left, sizeof left, "done");
    std::fprintf(stderr, "\r\033[K%s %3u%% %llu/%llu bytes %.0f B/s %s", prog.what, pct,
                 static_cast<unsigned long long>(prog.done),
                 static_cast<unsigned long long>(prog.total), rate, left);
    std::fflush(stderr);
    prog.shown = true;
    prog.last_draw = clock_type::now();
}

} // namespace

void fatal(const char *fmt, ...)
{
    erase_line();
    if (line_open)
        std::fputc('\n', stderr);  // a trace line was cut short by the failure
    va_list ap;
    va_start(ap, fmt);
    put(fmt, ap);
    va_end(ap);
    if (!reset_vector_written) {
        // The vector was held back and the mass erase took the old one: after a reset the
        // chip comes up in its monitor, ready for the next try.
        if (line_open)
            std::fputc('\n', stderr);
        std::fputs("the reset vector was not written: the board stays in the monitor\n", stderr);
    }
    std::exit(1);
}

void say(const char *fmt, ...)
{
    const bool redraw = prog.shown;
    erase_line();
    va_list ap;
    va_start(ap, fmt);
    put(fmt, ap);
    va_end(ap);
    if (redraw && !line_open)
        draw_line();
}

void say_char_line(const char *label, std::uint8_t byte)
{
    if ((byte < 0x20 || byte > 0x7E) && isatty(STDERR_FILENO) == 1)
        say("%s\\x%02x\n", label, byte);
    else
        say("%s%c\n", label, byte);
}

bool progress_enabled() { return progress_wanted(); }

void progress_begin(const char *what, std::uint64_t total)
{
    if (!progress_wanted())
        return;
    prog.active = true;
    prog.what = what;
    prog.total = total;
    prog.done = 0;
    prog.start = clock_type::now();
    draw_line();
}

void progress_advance(std::uint64_t n)
{
    if (!prog.active)
        return;
    prog.done += n;
    // A redraw per block would cost more than the block on a fast line.
    if (clock_type::now() - prog.last_draw > std::chrono::milliseconds(100) ||
        prog.done >= prog.total)
        draw_line();
}

void progress_end()
{
    if (!prog.active)
        return;
    draw_line();
    erase_line();
    prog.run_bytes += prog.done;
    prog.run_seconds += std::chrono::duration<double>(clock_type::now() - prog.start).count();
    prog.any = true;
    prog.active = false;
}

void progress_summary()
{
    if (!prog.any)
        return;
    const double rate = prog.run_seconds > 0 ? double(prog.run_bytes) / prog.run_seconds : 0;
    std::fprintf(stderr, "Took %.1f s, %.0f bytes/s on average\n", prog.run_seconds, rate);
}
