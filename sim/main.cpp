// main.cpp: the s12sim program: options, the pseudo-terminal, the session, and its results (flash
// dump, transcript, report, check against an expected image).
#include "s12sim.h"

#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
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
      --eeprom-dump FILE   write the EEPROM as S19 (S1 records at its CPU addresses, only bytes
                           that are not erased)
  -t, --transcript FILE    write every command and reply with timestamps
  -r, --report FILE        write the report (end, notices, verdict, statistics) to FILE too
  -D, --dir DIR            write flash.s19, eeprom.s19, transcript.txt and report.txt into DIR
                           (those not named by their own option)
  -e, --expect FILE        check the flash against this S19 image after the session; the board's
                           address plan: 24-bit PP:8000-BFFF is page PP; 16-bit 0x4000-0xBFFF is
                           page 0x3E, 0xC000-0xFFFF page 0x3F; vectors are expected 0x800 lower;
                           a 16-bit record that starts in 0x8000-0xBFFF is moved down by 0x4000,
                           and what runs on past 0x7FFF (moved or not) continues at 0xC000
  -s, --stats              print bytes each way, commands by name, round trips and times
  -l, --link PATH          also make PATH a symbolic link to the device (removed at the end)
  -q, --quiet              print only errors and differences to stderr

The chip:
      --part NAME          the part: DP256 (default; 256 KiB flash, pages 0x30-0x3F in 4 blocks,
                           12 KiB RAM 0x1000-0x3FFF, 4 KiB EEPROM at 0x0000, PARTID 0x0012,
                           MEMSIZ 0x25 0x81), DG128 (128 KiB, pages 0x38-0x3F in 2 blocks, 8 KiB
                           RAM 0x2000-0x3FFF, 2 KiB EEPROM at 0x0000, PARTID 0x0100, MEMSIZ 0x13
                           0x80, INITRM 0x21) or DP512 (512 KiB, pages 0x20-0x3F in 4 blocks,
                           14 KiB RAM 0x0800-0x3FFF, 4 KiB EEPROM at 0x0000, PARTID 0x0401,
                           MEMSIZ 0x26 0x82)
      --flash KIB          flash size: 32 ... 1024 KiB, a multiple of 16; the pages are
                           0x40 - KIB/16 .. 0x3F; alone it takes the part of that size (128:
                           DG128, 256: DP256, 512: DP512; other sizes keep the DP256's
                           registers); with --part it must agree with it
      --secured            FSEC reads 0xFF (secured: SEC bits not 10) instead of 0xFE
      --eeprom FILE        start with this EEPROM (S19 at the EEPROM's CPU addresses, the part
                           hidden under registers or RAM included); else it is erased (0xFF)
      --protect ADDR       first address of the monitor's protected area (default 0xF800)
      --vectors ADDR       first interrupt vector (default 0xFF80); vector writes land
                           0x10000 - PROTECT lower (0xF780-0xF7FF by default)
      --reset-break        B4 first sends one 0x00 byte, as a break reads on Linux
      --max-baud N         the board's transceiver carries at most N baud (e.g. 250000): with the
                           monitor's SCI0 faster, every byte either way is garbage
      --app                the board starts in its application, which ignores everything until
                           it gets "!!!" and the guard word, then hands over to the monitor
      --guard WORD         the guard word (default of this build: ")" S12SIM_GUARD_WORD R"(")
      --chatter TEXT       what the application sends now and then (C escapes \r \n \xHH)
      --chatter-ms MS      how often (default 100)

The monitor (after a CR; each command's reply: error code, status code, '>'):
  A1/A3 read byte/word, A7 read block (registers, RAM, EEPROM, flash through PPAGE);
  A2 write byte (registers and RAM; flash or EEPROM: E5); A4 write word and A8 write block (RAM
  stored; flash and EEPROM programmed word by word, E6 / E9 on a word neither erased nor equal);
  A9 read the saved context (SP PC IY IX D CCR), AA-AF write SP PC IY IX D CCR (SP outside RAM:
  E3, in RAM without 9 bytes below it for the context: E4); B1 go (no reply), B2 trace one
  (status 04), B3 halt (status 02), B4 reset (no reply), B6 erase all flash, B7 device info (DC,
  PARTID), B8 erase the PPAGE page, B9 erase the EEPROM; B5 and other bytes: E1. A CR while awake
  answers E1. This simulator runs no CPU code: go keeps the saved context and only the monitor's
  state changes; while the "user program runs" (after B1, until B3 or B4) every command but B3
  and B4 reads its operands and answers E2 01 '>'.
  SCI0BDH/SCI0BDL (0x00C8/0x00C9): SBR, 13 after reset (24 MHz bus: 115385 baud); a BDL write
  sets bus / (16 x SBR) from the next byte either way, the reply to it included. The host's rate
  (its termios speed, read on the pty) is compared for every byte: more than 3%% apart, a byte
  arrives as the other UART would sample it (garbage) or not at all.
  Registers as the monitor leaves them: INITRM, INITRG (0x00), INITEE (0x01), MISC (0x0D), PARTID,
  MEMSIZ0/1, PPAGE, FCLKDIV/ECLKDIV 0x49, FSEC, FCNFG, FPROT of the block FCNFG selects (block 0,
  the monitor's: 0xC7, its top 2 KiB protected; others 0xFF), FSTAT/ESTAT 0xC0, EPROT 0xFF.
  Writes to other registers and to RAM are stored; INITRM/INITRG/INITEE/MISC and the clock
  dividers are write-once (the monitor wrote them), PARTID, MEMSIZ, FSEC, FPROT, EPROT, FSTAT,
  ESTAT read-only here: writes leave them. PPAGE keeps 6 bits; the flash decodes only as many as
  its pages need, so a page the part lacks reaches the page its low bits alias (PPAGE 0x0F on a
  256 KiB part: page 0x3F). The monitor's identification at 0xFEF8: 01 02 20 04 11 25 00 00
  (version 1.2, 2004-11-25 in BCD, two zero bytes).

The session:
      --keep-running       survive resets and the host's hang-ups (dumps written at each reset);
                           end with --idle-timeout or a signal
      --idle-timeout S     end after S seconds without a byte either way (default 60, 0: never)
      --linger MS          after the final reset, wait up to MS for the host to close (default 2000)

Timing (default: instant):
      --baud N             pace the wire at N baud, 10 bits a byte each way, while the monitor
                           runs at its start-up SBR 13 (115200); another SBR scales it
      --latency MS         added once before each reply, as a USB adapter does (1-16 ms)
      --mass-erase-ms MS   time of B6 (about 3000 for 256 KiB)
      --page-erase-ms MS   time of B8 (about 600)
      --word-us US         time to program a flash word (about 58); the monitor reads no byte
                           meanwhile, so on a paced line a write block whose words come faster
                           overruns SCI0: bytes are lost, as on the chip
      --eeprom-erase-ms MS time of B9 (about 50)
      --eeprom-word-us US  time to program an EEPROM word (about 50), overlapped with reception
      --realistic          all of the above as a real board behind a USB adapter: 115200 baud,
                           2 ms latency, 3 s per 256 KiB mass erase, 0.6 s page erase, 58 us a
                           flash word, 50 ms EEPROM erase, 50 us an EEPROM word

Faults (exchange numbers: 0 is the first wake-up, then every command and later wake-up counts 1;
CRs after a wake-up and before the first command are answered E1 and keep the wake-up's number,
so a host that missed the reply window and sent another CR does not shift the commands' numbers;
a knob on a wake-up's number acts once, on the CR that woke the monitor):
      --silent             never send a byte
      --wake-from K        answer the wake-up CR only from attempt K after each cold start
      --late N:MS          reply N: first byte on time, the rest MS later (repeatable)
      --error-at N:CODE    answer exchange N with error code CODE (e.g. 0xE6) and do nothing
                           (a read still sends its bytes)
      --mute-after N       answer nothing after exchange N
      --hangup-after N     close the line after the reply to exchange N
      --junk N:HEX         send bytes HEX (e.g. 55AA) just before reply N (repeatable)
      --corrupt PAGE:ADDR  program a different value than sent into this byte (ADDR: its window
                           address 0x8000-0xBFFF, or 0x4000-/0xC000- for pages 0x3E/0x3F);
                           the write still answers E0 00 '>' (repeatable)
      --corrupt-nth N      the same for the Nth flash byte programmed in the session
      --info-tag BYTE      B7 (device info) answers BYTE instead of 0xDC
      --partid ID          PARTID reads ID (B7 and 0x001A), for a part a client cannot decode
      --ignore-baud-write  SCI0BDL writes are answered E0 but the rate stays (for tests)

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
    std::string dump, transcript, report, expect, link, dir, eeprom_in, eeprom_dump;
    bool stats = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    s12sim::settings sim;
    const s12sim::part_preset *part = nullptr; // --part
    std::optional<std::uint16_t> partid;       // --partid, over the part's own
    unsigned long long flash_kib = 0;          // --flash, 0: not given
    bool realistic = false;
    // Single timing options, which override --realistic whatever their order.
    std::optional<unsigned> baud;
    std::optional<s12sim::sim_time> latency, mass_erase, page_erase, word, eeprom_erase,
        eeprom_word;
};

// "N:REST" -> N and REST.
bool split_pair(const std::string &text, unsigned long long &n, std::string &rest)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    rest = text.substr(colon + 1);
    return parse_uint(text.substr(0, colon), 0xFFFFFFFFull, n);
}

bool set_ms(std::optional<s12sim::sim_time> &into, const std::string &v, double scale)
{
    s12sim::sim_time d{0};
    if (!parse_ms(v, scale, d))
        return false;
    into = d;
    return true;
}

bool set_exchange(std::optional<unsigned> &into, const std::string &v)
{
    unsigned long long n = 0;
    if (!parse_uint(v, 0xFFFFFFFF, n))
        return false;
    into = static_cast<unsigned>(n);
    return true;
}

// One command-line option: its names, whether it takes a value, what the value must be (for the
// message when it is not), and what it sets.
struct option_entry {
    const char *name;
    char short_name; // 0: long only
    bool takes_value;
    const char *want;
    bool (*apply)(options &o, const std::string &value);
};

const option_entry option_table[] = {
    {"dump", 'o', true, "", [](options &o, const std::string &v) { return o.dump = v, true; }},
    {"transcript", 't', true, "",
     [](options &o, const std::string &v) { return o.transcript = v, true; }},
    {"report", 'r', true, "", [](options &o, const std::string &v) { return o.report = v, true; }},
    {"dir", 'D', true, "", [](options &o, const std::string &v) { return o.dir = v, true; }},
    {"expect", 'e', true, "", [](options &o, const std::string &v) { return o.expect = v, true; }},
    {"stats", 's', false, "", [](options &o, const std::string &) { return o.stats = true; }},
    {"link", 'l', true, "", [](options &o, const std::string &v) { return o.link = v, true; }},
    {"quiet", 'q', false, "", [](options &o, const std::string &) { return o.quiet = true; }},
    {"help", 'h', false, "", [](options &o, const std::string &) { return o.help = true; }},
    {"version", 'V', false, "", [](options &o, const std::string &) { return o.version = true; }},
    {"part", 0, true, "a part this simulator knows",
     [](options &o, const std::string &v) { return (o.part = s12sim::find_part(v)) != nullptr; }},
    {"flash", 0, true, "a size in KiB, a multiple of 16 from 32 to 1024",
     [](options &o, const std::string &v) {
         unsigned long long n = 0;
         if (!parse_uint(v, 1024, n) || n < 32 || n % 16)
             return false;
         o.flash_kib = n;
         return true;
     }},
    {"secured", 0, false, "", [](options &o, const std::string &) { return o.sim.secured = true; }},
    {"eeprom", 0, true, "", [](options &o, const std::string &v) { return o.eeprom_in = v, true; }},
    {"eeprom-dump", 0, true, "",
     [](options &o, const std::string &v) { return o.eeprom_dump = v, true; }},
    {"protect", 0, true, "an address",
     [](options &o, const std::string &v) {
         unsigned long long n = 0;
         return parse_uint(v, 0xFFFF, n) && (o.sim.protect_start = static_cast<std::uint16_t>(n), true);
     }},
    {"vectors", 0, true, "an address",
     [](options &o, const std::string &v) {
         unsigned long long n = 0;
         return parse_uint(v, 0xFFFF, n) && (o.sim.vector_start = static_cast<std::uint16_t>(n), true);
     }},
    {"reset-break", 0, false, "",
     [](options &o, const std::string &) { return o.sim.reset_sends_break = true; }},
    {"app", 0, false, "", [](options &o, const std::string &) { return o.sim.application_mode = true; }},
    {"guard", 0, true, "", [](options &o, const std::string &v) { return o.sim.guard_word = v, true; }},
    {"chatter", 0, true, "",
     [](options &o, const std::string &v) { return o.sim.chatter = unescape(v), true; }},
    {"chatter-ms", 0, true, "milliseconds above 0",
     [](options &o, const std::string &v) {
         s12sim::sim_time d{0};
         return parse_ms(v, 1e6, d) && d.count() > 0 && (o.sim.chatter_period = d, true);
     }},
    {"keep-running", 0, false, "",
     [](options &o, const std::string &) { return o.sim.keep_running = true; }},
    {"idle-timeout", 0, true, "seconds",
     [](options &o, const std::string &v) { return parse_ms(v, 1e9, o.sim.idle_timeout); }},
    {"linger", 0, true, "milliseconds",
     [](options &o, const std::string &v) { return parse_ms(v, 1e6, o.sim.linger); }},
    {"baud", 0, true, "a baud rate (0: no pacing)",
     [](options &o, const std::string &v) {
         unsigned long long n = 0;
         return parse_uint(v, 100000000, n) && (o.baud = static_cast<unsigned>(n), true);
     }},
    {"latency", 0, true, "milliseconds",
     [](options &o, const std::string &v) { return set_ms(o.latency, v, 1e6); }},
    {"mass-erase-ms", 0, true, "milliseconds",
     [](options &o, const std::string &v) { return set_ms(o.mass_erase, v, 1e6); }},
    {"page-erase-ms", 0, true, "milliseconds",
     [](options &o, const std::string &v) { return set_ms(o.page_erase, v, 1e6); }},
    {"word-us", 0, true, "microseconds",
     [](options &o, const std::string &v) { return set_ms(o.word, v, 1e3); }},
    {"eeprom-erase-ms", 0, true, "milliseconds",
     [](options &o, const std::string &v) { return set_ms(o.eeprom_erase, v, 1e6); }},
    {"eeprom-word-us", 0, true, "microseconds",
     [](options &o, const std::string &v) { return set_ms(o.eeprom_word, v, 1e3); }},
    {"realistic", 0, false, "", [](options &o, const std::string &) { return o.realistic = true; }},
    {"silent", 0, false, "", [](options &o, const std::string &) { return o.sim.faults.silent = true; }},
    {"wake-from", 0, true, "an attempt number from 1",
     [](options &o, const std::string &v) {
         unsigned long long n = 0;
         return parse_uint(v, 1000000, n) && n > 0 &&
                (o.sim.faults.wake_from_attempt = static_cast<unsigned>(n), true);
     }},
    {"late", 0, true, "EXCHANGE:MILLISECONDS",
     [](options &o, const std::string &v) {
         unsigned long long n = 0;
         std::string rest;
         s12sim::sim_time d{0};
         return split_pair(v, n, rest) && parse_ms(rest, 1e6, d) &&
                (o.sim.faults.late_replies[static_cast<unsigned>(n)] = d, true);
     }},
    {"error-at", 0, true, "EXCHANGE:CODE, e.g. 5:0xE6",
     [](options &o, const std::string &v) {
         unsigned long long n = 0, code = 0;
         std::string rest;
         return split_pair(v, n, rest) && parse_uint(rest, 0xFF, code) &&
                (o.sim.faults.error_at[static_cast<unsigned>(n)] = static_cast<std::uint8_t>(code),
                 true);
     }},
    {"mute-after", 0, true, "an exchange number",
     [](options &o, const std::string &v) { return set_exchange(o.sim.faults.mute_after, v); }},
    {"hangup-after", 0, true, "an exchange number",
     [](options &o, const std::string &v) { return set_exchange(o.sim.faults.hangup_after, v); }},
    {"junk", 0, true, "EXCHANGE:HEXBYTES, e.g. 3:55AA0D",
     [](options &o, const std::string &v) {
         unsigned long long n = 0;
         std::string rest;
         std::vector<std::uint8_t> bytes;
         if (!split_pair(v, n, rest) || !parse_hex_bytes(rest, bytes))
             return false;
         auto &j = o.sim.faults.junk_before[static_cast<unsigned>(n)];
         j.insert(j.end(), bytes.begin(), bytes.end());
         return true;
     }},
    {"corrupt", 0, true, "PAGE:ADDRESS, e.g. 0x3C:0x8010",
     [](options &o, const std::string &v) {
         unsigned long long n = 0, address = 0;
         std::string rest;
         if (!split_pair(v, n, rest) || n > 0x3F || !parse_uint(rest, 0xFFFF, address) ||
             address < 0x4000)
             return false;
         o.sim.faults.corrupt_at.emplace_back(static_cast<int>(n),
                                              static_cast<std::uint16_t>(address & 0x3FFF));
         return true;
     }},
    {"info-tag", 0, true, "a byte, e.g. 0x00",
     [](options &o, const std::string &v) {
         unsigned long long n = 0;
         return parse_uint(v, 0xFF, n) &&
                (o.sim.faults.device_info_tag = static_cast<std::uint8_t>(n), true);
     }},
    {"partid", 0, true, "a 16-bit value, e.g. 0xFFFF",
     [](options &o, const std::string &v) {
         unsigned long long n = 0;
         return parse_uint(v, 0xFFFF, n) && (o.partid = static_cast<std::uint16_t>(n), true);
     }},
    {"max-baud", 0, true, "a baud rate",
     [](options &o, const std::string &v) {
         unsigned long long n = 0;
         return parse_uint(v, 100000000, n) && n > 0 &&
                (o.sim.max_baud = static_cast<unsigned>(n), true);
     }},
    {"ignore-baud-write", 0, false, "",
     [](options &o, const std::string &) { return o.sim.faults.ignore_rate_write = true; }},
    {"corrupt-nth", 0, true, "a byte count from 1",
     [](options &o, const std::string &v) {
         unsigned long long n = 0;
         return parse_uint(v, ~0ull, n) && n > 0 && (o.sim.faults.corrupt_nth = n, true);
     }},
};

int usage_error(const std::string &message)
{
    std::fprintf(stderr, "s12sim: %s\n", message.c_str());
    return exit_usage;
}

// The part and the flash: --part sets both, --flash alone takes the part of that size if there
// is one (else the default part's registers with that many pages); given both, they must agree.
int choose_part(options &o)
{
    auto &s = o.sim;
    const s12sim::part_preset *part = o.part;
    if (!part && o.flash_kib)
        for (const auto &p : s12sim::known_parts())
            if (static_cast<unsigned long long>(p.flash_kib()) == o.flash_kib)
                part = &p;
    if (part)
        s12sim::use_part(s, *part);
    if (o.part && o.flash_kib &&
        static_cast<unsigned long long>(o.part->flash_kib()) != o.flash_kib)
        return usage_error("--flash " + std::to_string(o.flash_kib) +
                           " does not agree with --part " + o.part->name + " (" +
                           std::to_string(o.part->flash_kib()) + " KiB; see s12sim -h)");
    if (o.flash_kib)
        s.first_page = static_cast<int>(0x40 - o.flash_kib / 16);
    if (o.partid)
        s.part.partid = *o.partid;
    return -1;
}

int load_eeprom(options &o)
{
    if (o.eeprom_in.empty())
        return -1;
    std::vector<s12sim::s19_record> records;
    std::string error;
    if (!s12sim::read_s19_file(o.eeprom_in, records, error))
        return usage_error("EEPROM image: " + error);
    const auto map = s12sim::decode_map(o.sim.part);
    if (!s12sim::eeprom_from_records(records, map.eeprom_start, map.eeprom_size, o.sim.eeprom,
                                     error))
        return usage_error("EEPROM image " + o.eeprom_in + ": " + error);
    return -1;
}

// Returns -1 to go on, else the exit code.
int parse_options(int argc, char **argv, options &o)
{
    std::vector<option> longs;
    std::string shorts = ":";
    for (std::size_t i = 0; i < std::size(option_table); ++i) {
        const auto &entry = option_table[i];
        const int val = entry.short_name ? entry.short_name : 1000 + static_cast<int>(i);
        longs.push_back(
            {entry.name, entry.takes_value ? required_argument : no_argument, nullptr, val});
        if (entry.short_name) {
            shorts += entry.short_name;
            if (entry.takes_value)
                shorts += ':';
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        if (c == ':')
            return usage_error(std::string(argv[optind - 1]) + " needs a value (see s12sim -h)");
        const option_entry *entry = nullptr;
        for (std::size_t i = 0; i < std::size(option_table); ++i)
            if (c == (option_table[i].short_name ? option_table[i].short_name
                                                 : 1000 + static_cast<int>(i)))
                entry = &option_table[i];
        if (!entry)
            return usage_error("unknown option " + std::string(argv[optind - 1]) +
                               " (see s12sim -h)");
        const std::string value = optarg ? optarg : "";
        if (!entry->apply(o, value)) {
            std::fprintf(stderr, "s12sim: --%s %s: %s (see s12sim -h)\n", entry->name, value.c_str(),
                         entry->want);
            return exit_usage;
        }
    }
    if (o.help) {
        usage(stdout);
        return exit_ok;
    }
    if (o.version) {
        std::printf("s12sim %s (guard word %s)\n", S12SIM_VERSION, S12SIM_GUARD_WORD);
        return exit_ok;
    }
    if (optind < argc)
        return usage_error("unexpected argument " + std::string(argv[optind]) + " (see s12sim -h)");
    if (!o.dir.empty()) {
        if (::mkdir(o.dir.c_str(), 0777) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "s12sim: cannot create directory %s: %s\n", o.dir.c_str(),
                         std::strerror(errno));
            return exit_usage;
        }
        // A file named on its own option wins over the directory's.
        for (auto [file, name] : {std::pair{&o.dump, "/flash.s19"},
                                  {&o.eeprom_dump, "/eeprom.s19"},
                                  {&o.transcript, "/transcript.txt"},
                                  {&o.report, "/report.txt"}})
            if (file->empty())
                *file = o.dir + name;
    }
    if (const int code = choose_part(o); code >= 0)
        return code;
    if (const int code = load_eeprom(o); code >= 0)
        return code;
    auto &s = o.sim;
    s12sim::timing_settings t;
    if (o.realistic)
        t = s12sim::timing_settings::realistic(s12sim::top_page - s.first_page + 1);
    t.baud = o.baud.value_or(t.baud);
    t.reply_latency = o.latency.value_or(t.reply_latency);
    t.mass_erase = o.mass_erase.value_or(t.mass_erase);
    t.page_erase = o.page_erase.value_or(t.page_erase);
    t.word_program = o.word.value_or(t.word_program);
    t.eeprom_erase = o.eeprom_erase.value_or(t.eeprom_erase);
    t.eeprom_word = o.eeprom_word.value_or(t.eeprom_word);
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
    auto write_dumps = [&](const s12sim::monitor_sim &m) {
        if (!o.dump.empty())
            files_ok = write_file(o.dump, s12sim::flash_to_s19(m.flash())) && files_ok;
        if (!o.eeprom_dump.empty())
            files_ok = write_file(o.eeprom_dump,
                                  s12sim::eeprom_to_s19(m.eeprom(), m.map().eeprom_start)) &&
                       files_ok;
    };
    if (o.sim.keep_running)
        server->on_reset(write_dumps);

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
    if (const auto programmed = static_cast<std::size_t>(
            std::count_if(m.eeprom().begin(), m.eeprom().end(), [](auto b) { return b != 0xFF; })))
        report += "EEPROM holds " + std::to_string(programmed) + " programmed bytes\n";
    const std::string stats = s12sim::describe_stats(server->stats());

    write_dumps(m);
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
