// main.cpp: the s12sim program: options, the pseudo-terminal, the session, and its results (flash
// dump, transcript, report, check against an expected image).
#include "s12sim.h"

#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#ifndef S12SIM_VERSION
#define S12SIM_VERSION "unknown"
#endif

namespace
{

constexpr int exit_ok = 0;
constexpr int exit_mismatch = 1;
constexpr int exit_usage = 2;
constexpr int exit_failure = 3;

s12sim::pty_server *the_server = nullptr;

extern "C" void on_signal(int)
{
    if (the_server)
        the_server->stop();
}

void usage(FILE *out)
{
    std::fprintf(out, R"(Usage: s12sim [options]
Plays an HCS12 (S12) serial monitor on a pseudo-terminal: a target for lin_tq7dl without a board.
Prints the device to use (lin_tq7dl -c DEVICE) as the only line on stdout, then serves until the
host resets the monitor (B4), closes the device, or stays idle too long. Then writes the results
and exits 0, or 1 if --expect was given and the flash differs from that image (2: bad options,
3: the pseudo-terminal or a result file failed).

Results:
  -o, --dump FILE          write the flash as S19 (S2 records, page in bits 16-23, window address
                           0x8000-0xBFFF in bits 0-15, only bytes that are not erased)
  -t, --transcript FILE    write every command and reply with timestamps
  -r, --report FILE        write the report (end, notices, verdict, statistics) to FILE too
  -D, --dir DIR            write flash.s19, transcript.txt and report.txt into DIR
  -e, --expect FILE        check the flash against this S19 image after the session; the board's
                           address plan: 24-bit PP:8000-BFFF is page PP; 16-bit 0x4000-0xBFFF is
                           page 0x3E, 0xC000-0xFFFF page 0x3F; vectors are expected 0x800 lower
  -s, --stats              print bytes each way, commands, round trips and times to stderr
  -l, --link PATH          also make PATH a symbolic link to the device (removed at the end)
  -q, --quiet              print only errors and differences to stderr

The chip:
      --flash KIB          flash size: 128, 256 (default) or 512 ... 1024 KiB; the pages are
                           0x40 - KIB/16 .. 0x3F (256 KiB: 0x30-0x3F)
      --protect ADDR       first address of the monitor's protected area (default 0xF800)
      --vectors ADDR       first interrupt vector (default 0xFF80); vector writes land
                           0x10000 - PROTECT lower (0xF780-0xF7FF by default)
      --reset-break        B4 first sends one 0x00 byte, as a break reads on Linux
      --app                the board starts in its application, which ignores everything until
                           it gets "!!!" and the guard word, then hands over to the monitor
      --guard WORD         the guard word (default of this build: ")" S12SIM_GUARD_WORD R"(")
      --chatter TEXT       what the application sends now and then (C escapes \r \n \xHH)
      --chatter-ms MS      how often (default 100)

The session:
      --keep-running       survive resets and the host's hang-ups (dump written at each reset);
                           end with --idle-timeout or a signal
      --idle-timeout S     end after S seconds without a byte either way (default 60, 0: never)
      --linger MS          after the final reset, wait up to MS for the host to close (default 2000)

Timing (default: instant):
      --baud N             pace the wire at N baud, 10 bits a byte each way (the monitor: 115200)
      --latency MS         added once before each reply, as a USB adapter does (1-16 ms)
      --mass-erase-ms MS   time of B6 (about 3000 for 256 KiB)
      --page-erase-ms MS   time of B8 (about 600)
      --word-us US         time to program a word (about 40), overlapped with reception
      --realistic          all of the above as a real board behind a USB adapter: 115200 baud,
                           2 ms latency, 3 s per 256 KiB mass erase, 0.6 s page erase, 40 us a word

Faults (exchange numbers: 0 is the first wake-up, then every command and later wake-up counts 1):
      --silent             never send a byte
      --wake-from K        answer the wake-up CR only from attempt K after each cold start
      --late N:MS          reply N: first byte on time, the rest MS later (repeatable)
      --error-at N:CODE    answer exchange N with error code CODE (e.g. 0xE6) and do nothing
      --mute-after N       answer nothing after exchange N
      --hangup-after N     close the line after the reply to exchange N
      --junk N:HEX         send bytes HEX (e.g. 55AA) just before reply N (repeatable)
      --corrupt PAGE:ADDR  program a different value than sent into this byte (ADDR: its window
                           address 0x8000-0xBFFF, or 0x4000-/0xC000- for pages 0x3E/0x3F);
                           the write still answers E0 00 '>' (repeatable)
      --corrupt-nth N      the same for the Nth flash byte programmed in the session

  -h, --help               this text
  -V, --version            the version

Numbers are decimal, or hex with 0x. Example (bash):
  coproc SIM { s12sim -e example/blink.s19 -o flash.s19; }
  read -r dev <&"${SIM[0]}"
  lin_tq7dl -f example/blink.s19 -c "$dev"; wait "$SIM_PID"
)");
}

bool parse_uint(const std::string &text, unsigned long long max, unsigned long long &out)
{
    if (text.empty())
        return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *begin = text.c_str() + (hex ? 2 : 0);
    if (!*begin || *begin == '-' || *begin == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtoull(begin, &end, hex ? 16 : 10);
    return errno == 0 && *end == 0 && out <= max;
}

bool parse_ms(const std::string &text, double scale, s12sim::sim_time &out)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || errno != 0 || *end != 0 || !(v >= 0) || v > 1e7)
        return false;
    out = s12sim::sim_time{static_cast<long long>(std::llround(v * scale))};
    return true;
}

// "N:REST" -> N and REST.
bool split_pair(const std::string &text, unsigned long long &n, std::string &rest)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    rest = text.substr(colon + 1);
    return parse_uint(text.substr(0, colon), 0xFFFFFFFFull, n);
}

bool parse_hex_bytes(const std::string &text, std::vector<std::uint8_t> &out)
{
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ',')
            digits += c;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.erase(0, 2);
    if (digits.empty() || digits.size() % 2)
        return false;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        unsigned long long v = 0;
        if (!parse_uint("0x" + digits.substr(i, 2), 0xFF, v))
            return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

std::string unescape(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'r')
            out += '\r';
        else if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (unsigned long long v = 0; c == 'x' && i + 2 < text.size() &&
                                           parse_uint("0x" + text.substr(i + 1, 2), 0xFF, v)) {
            out += static_cast<char>(v);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out << text;
    if (out)
        out.flush();
    if (!out) {
        std::fprintf(stderr, "s12sim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

struct options {
    std::string dump, transcript, report, expect, link;
    bool stats = false;
    bool quiet = false;
    s12sim::settings sim;
    bool realistic = false;
    bool timing_given[5] = {};
    s12sim::timing_settings timing;
};

enum long_only : int {
    opt_flash = 1000,
    opt_protect,
    opt_vectors,
    opt_reset_break,
    opt_app,
    opt_guard,
    opt_chatter,
    opt_chatter_ms,
    opt_keep_running,
    opt_idle,
    opt_linger,
    opt_baud,
    opt_latency,
    opt_mass_erase,
    opt_page_erase,
    opt_word,
    opt_realistic,
    opt_silent,
    opt_wake_from,
    opt_late,
    opt_error_at,
    opt_mute_after,
    opt_hangup_after,
    opt_junk,
    opt_corrupt,
    opt_corrupt_nth,
};

// Returns -1 to go on, else the exit code.
int parse_options(int argc, char **argv, options &o)
{
    static const option longs[] = {
        {"dump", required_argument, nullptr, 'o'},
        {"transcript", required_argument, nullptr, 't'},
        {"report", required_argument, nullptr, 'r'},
        {"dir", required_argument, nullptr, 'D'},
        {"expect", required_argument, nullptr, 'e'},
        {"stats", no_argument, nullptr, 's'},
        {"link", required_argument, nullptr, 'l'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"flash", required_argument, nullptr, opt_flash},
        {"protect", required_argument, nullptr, opt_protect},
        {"vectors", required_argument, nullptr, opt_vectors},
        {"reset-break", no_argument, nullptr, opt_reset_break},
        {"app", no_argument, nullptr, opt_app},
        {"guard", required_argument, nullptr, opt_guard},
        {"chatter", required_argument, nullptr, opt_chatter},
        {"chatter-ms", required_argument, nullptr, opt_chatter_ms},
        {"keep-running", no_argument, nullptr, opt_keep_running},
        {"idle-timeout", required_argument, nullptr, opt_idle},
        {"linger", required_argument, nullptr, opt_linger},
        {"baud", required_argument, nullptr, opt_baud},
        {"latency", required_argument, nullptr, opt_latency},
        {"mass-erase-ms", required_argument, nullptr, opt_mass_erase},
        {"page-erase-ms", required_argument, nullptr, opt_page_erase},
        {"word-us", required_argument, nullptr, opt_word},
        {"realistic", no_argument, nullptr, opt_realistic},
        {"silent", no_argument, nullptr, opt_silent},
        {"wake-from", required_argument, nullptr, opt_wake_from},
        {"late", required_argument, nullptr, opt_late},
        {"error-at", required_argument, nullptr, opt_error_at},
        {"mute-after", required_argument, nullptr, opt_mute_after},
        {"hangup-after", required_argument, nullptr, opt_hangup_after},
        {"junk", required_argument, nullptr, opt_junk},
        {"corrupt", required_argument, nullptr, opt_corrupt},
        {"corrupt-nth", required_argument, nullptr, opt_corrupt_nth},
        {nullptr, 0, nullptr, 0},
    };
    auto bad = [&](const char *name, const char *value, const char *want) {
        std::fprintf(stderr, "s12sim: --%s %s: %s (see s12sim -h)\n", name, value, want);
        return exit_usage;
    };
    auto &s = o.sim;
    auto &f = s.faults;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":o:t:r:D:e:sl:qhV", longs, nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        unsigned long long n = 0;
        std::string rest;
        s12sim::sim_time d{0};
        switch (c) {
        case 'o':
            o.dump = arg;
            break;
        case 't':
            o.transcript = arg;
            break;
        case 'r':
            o.report = arg;
            break;
        case 'D': {
            if (::mkdir(arg.c_str(), 0777) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "s12sim: cannot create directory %s: %s\n", arg.c_str(),
                             std::strerror(errno));
                return exit_usage;
            }
            o.dump = arg + "/flash.s19";
            o.transcript = arg + "/transcript.txt";
            o.report = arg + "/report.txt";
            break;
        }
        case 'e':
            o.expect = arg;
            break;
        case 's':
            o.stats = true;
            break;
        case 'l':
            o.link = arg;
            break;
        case 'q':
            o.quiet = true;
            break;
        case 'h':
            usage(stdout);
            return exit_ok;
        case 'V':
            std::printf("s12sim %s (guard word %s)\n", S12SIM_VERSION, S12SIM_GUARD_WORD);
            return exit_ok;
        case opt_flash:
            if (!parse_uint(arg, 1024, n) || n < 32 || n % 16)
                return bad("flash", optarg, "a size in KiB, a multiple of 16 from 32 to 1024");
            s.first_page = static_cast<int>(0x40 - n / 16);
            break;
        case opt_protect:
            if (!parse_uint(arg, 0xFFFF, n))
                return bad("protect", optarg, "an address");
            s.protect_start = static_cast<std::uint16_t>(n);
            break;
        case opt_vectors:
            if (!parse_uint(arg, 0xFFFF, n))
                return bad("vectors", optarg, "an address");
            s.vector_start = static_cast<std::uint16_t>(n);
            break;
        case opt_reset_break:
            s.reset_sends_break = true;
            break;
        case opt_app:
            s.application_mode = true;
            break;
        case opt_guard:
            s.guard_word = arg;
            break;
        case opt_chatter:
            s.chatter = unescape(arg);
            break;
        case opt_chatter_ms:
            if (!parse_ms(arg, 1e6, d) || d.count() == 0)
                return bad("chatter-ms", optarg, "milliseconds above 0");
            s.chatter_period = d;
            break;
        case opt_keep_running:
            s.keep_running = true;
            break;
        case opt_idle:
            if (!parse_ms(arg, 1e9, d))
                return bad("idle-timeout", optarg, "seconds");
            s.idle_timeout = d;
            break;
        case opt_linger:
            if (!parse_ms(arg, 1e6, d))
                return bad("linger", optarg, "milliseconds");
            s.linger = d;
            break;
        case opt_baud:
            if (!parse_uint(arg, 100000000, n))
                return bad("baud", optarg, "a baud rate (0: no pacing)");
            o.timing.baud = static_cast<unsigned>(n);
            o.timing_given[0] = true;
            break;
        case opt_latency:
            if (!parse_ms(arg, 1e6, d))
                return bad("latency", optarg, "milliseconds");
            o.timing.reply_latency = d;
            o.timing_given[1] = true;
            break;
        case opt_mass_erase:
            if (!parse_ms(arg, 1e6, d))
                return bad("mass-erase-ms", optarg, "milliseconds");
            o.timing.mass_erase = d;
            o.timing_given[2] = true;
            break;
        case opt_page_erase:
            if (!parse_ms(arg, 1e6, d))
                return bad("page-erase-ms", optarg, "milliseconds");
            o.timing.page_erase = d;
            o.timing_given[3] = true;
            break;
        case opt_word:
            if (!parse_ms(arg, 1e3, d))
                return bad("word-us", optarg, "microseconds");
            o.timing.word_program = d;
            o.timing_given[4] = true;
            break;
        case opt_realistic:
            o.realistic = true;
            break;
        case opt_silent:
            f.silent = true;
            break;
        case opt_wake_from:
            if (!parse_uint(arg, 1000000, n) || n == 0)
                return bad("wake-from", optarg, "an attempt number from 1");
            f.wake_from_attempt = static_cast<unsigned>(n);
            break;
        case opt_late:
            if (!split_pair(arg, n, rest) || !parse_ms(rest, 1e6, d))
                return bad("late", optarg, "EXCHANGE:MILLISECONDS");
            f.late_replies[static_cast<unsigned>(n)] = d;
            break;
        case opt_error_at: {
            unsigned long long code = 0;
            if (!split_pair(arg, n, rest) || !parse_uint(rest, 0xFF, code))
                return bad("error-at", optarg, "EXCHANGE:CODE, e.g. 5:0xE6");
            f.error_at[static_cast<unsigned>(n)] = static_cast<std::uint8_t>(code);
            break;
        }
        case opt_mute_after:
            if (!parse_uint(arg, 0xFFFFFFFF, n))
                return bad("mute-after", optarg, "an exchange number");
            f.mute_after = static_cast<unsigned>(n);
            break;
        case opt_hangup_after:
            if (!parse_uint(arg, 0xFFFFFFFF, n))
                return bad("hangup-after", optarg, "an exchange number");
            f.hangup_after = static_cast<unsigned>(n);
            break;
        case opt_junk: {
            std::vector<std::uint8_t> bytes;
            if (!split_pair(arg, n, rest) || !parse_hex_bytes(rest, bytes))
                return bad("junk", optarg, "EXCHANGE:HEXBYTES, e.g. 3:55AA0D");
            auto &j = f.junk_before[static_cast<unsigned>(n)];
            j.insert(j.end(), bytes.begin(), bytes.end());
            break;
        }
        case opt_corrupt: {
            unsigned long long address = 0;
            if (!split_pair(arg, n, rest) || n > 0x3F || !parse_uint(rest, 0xFFFF, address) ||
                address < 0x4000)
                return bad("corrupt", optarg, "PAGE:ADDRESS, e.g. 0x3C:0x8010");
            f.corrupt_at.emplace_back(static_cast<int>(n),
                                      static_cast<std::uint16_t>(address & 0x3FFF));
            break;
        }
        case opt_corrupt_nth:
            if (!parse_uint(arg, ~0ull, n) || n == 0)
                return bad("corrupt-nth", optarg, "a byte count from 1");
            f.corrupt_nth = n;
            break;
        case ':':
            std::fprintf(stderr, "s12sim: %s needs a value (see s12sim -h)\n", argv[optind - 1]);
            return exit_usage;
        default:
            std::fprintf(stderr, "s12sim: unknown option %s (see s12sim -h)\n", argv[optind - 1]);
            return exit_usage;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "s12sim: unexpected argument %s (see s12sim -h)\n", argv[optind]);
        return exit_usage;
    }
    s12sim::timing_settings t;
    if (o.realistic)
        t = s12sim::timing_settings::realistic(s12sim::top_page - s.first_page + 1);
    // Single timing options override --realistic, whatever their order.
    if (o.timing_given[0])
        t.baud = o.timing.baud;
    if (o.timing_given[1])
        t.reply_latency = o.timing.reply_latency;
    if (o.timing_given[2])
        t.mass_erase = o.timing.mass_erase;
    if (o.timing_given[3])
        t.page_erase = o.timing.page_erase;
    if (o.timing_given[4])
        t.word_program = o.timing.word_program;
    s.timing = t;
    if (auto why = s12sim::check_settings(s); !why.empty()) {
        std::fprintf(stderr, "s12sim: %s\n", why.c_str());
        return exit_usage;
    }
    return -1;
}

std::string flash_summary(const s12sim::flash_memory &flash)
{
    std::uint64_t bytes = 0;
    int pages = 0;
    for (int p = flash.first_page(); p <= s12sim::top_page; ++p) {
        std::uint64_t in_page = 0;
        const auto &page = flash.page(p);
        for (std::size_t i = 0; i < s12sim::page_size; ++i)
            if (page[i] != 0xFF && !flash.is_protected(p, static_cast<std::uint16_t>(i)))
                ++in_page;
        bytes += in_page;
        pages += in_page ? 1 : 0;
    }
    return "flash holds " + std::to_string(bytes) + " programmed bytes in " +
           std::to_string(pages) + (pages == 1 ? " page\n" : " pages\n");
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    if (const int code = parse_options(argc, argv, o); code >= 0)
        return code;

    // Read the expected image first: a typo in its name should not cost a whole upload.
    std::vector<s12sim::s19_record> expected;
    if (!o.expect.empty()) {
        std::string error;
        if (!s12sim::read_s19_file(o.expect, expected, error)) {
            std::fprintf(stderr, "s12sim: expected image: %s\n", error.c_str());
            return exit_usage;
        }
    }

    std::string error;
    auto server = s12sim::pty_server::open(o.sim, error);
    if (!server) {
        std::fprintf(stderr, "s12sim: %s\n", error.c_str());
        return exit_failure;
    }
    if (!o.link.empty()) {
        struct stat st {
        };
        if (::lstat(o.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(o.link.c_str());
        if (::symlink(server->slave_path().c_str(), o.link.c_str()) != 0) {
            std::fprintf(stderr, "s12sim: cannot link %s to %s: %s\n", o.link.c_str(),
                         server->slave_path().c_str(), std::strerror(errno));
            return exit_failure;
        }
    }

    the_server = server.get();
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    bool files_ok = true;
    if (o.sim.keep_running && !o.dump.empty())
        server->on_reset([&](const s12sim::monitor_sim &m) {
            files_ok = write_file(o.dump, s12sim::flash_to_s19(m.flash())) && files_ok;
        });

    // The device path is the only line on stdout, out at once: the caller waits for it.
    std::printf("%s\n", server->slave_path().c_str());
    std::fflush(stdout);

    // The wire's clock is ours: the pacing waits on an exact timer, and nothing else this thread
    // sleeps on should run 50 us late (the default timer slack) either.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const s12sim::end_reason why = server->run();
    the_server = nullptr;
    if (!o.link.empty())
        ::unlink(o.link.c_str());

    const auto &m = server->monitor();
    std::string report = "session ended: " + std::string(s12sim::describe(why));
    if (why == s12sim::end_reason::error)
        report += ": " + server->error();
    report += "\n";
    for (const auto &n : m.notices())
        report += "note: " + n + "\n";
    int code = why == s12sim::end_reason::error ? exit_failure : exit_ok;
    std::string verdict;
    if (!o.expect.empty()) {
        const auto check = s12sim::check_image(expected, m.flash(), o.sim);
        verdict = s12sim::describe_check(check, o.expect);
        if (!check.matches && code == exit_ok)
            code = exit_mismatch;
    } else {
        verdict = flash_summary(m.flash());
    }
    report += verdict;
    const std::string stats = s12sim::describe_stats(server->stats());

    if (!o.dump.empty())
        files_ok = write_file(o.dump, s12sim::flash_to_s19(m.flash())) && files_ok;
    if (!o.transcript.empty())
        files_ok = write_file(o.transcript, s12sim::format_transcript(m.transcript())) && files_ok;
    if (!o.report.empty())
        files_ok = write_file(o.report, report + stats) && files_ok;
    if (!files_ok && code == exit_ok)
        code = exit_failure;

    if (!o.quiet || code != exit_ok) {
        std::string out;
        std::size_t start = 0;
        const std::string text = report + (o.stats ? stats : std::string());
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            out += "s12sim: " + text.substr(start, end - start + 1);
            start = end + 1;
        }
        std::fputs(out.c_str(), stderr);
    } else if (o.stats) {
        std::fprintf(stderr, "s12sim: %s", stats.c_str());
    }
    return code;
}
