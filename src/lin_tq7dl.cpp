// lin_tq7dl.cpp - main, usage and the run sequence: open, read, wake, erase, write, reset.
#include "image/s19.h"
#include "line/gang.h"
#include "monitor/monitor.h"
#include "interrupt.h"
#include "report.h"
#include "result/result.h"
#include "serial/comm_port.h"
#include "state.h"
#include "target/operations.h"
#include "target/target.h"
#include "upload/upload.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#ifndef LIN_TQ7DL_VERSION
#define LIN_TQ7DL_VERSION "unknown"
#endif
#ifndef LIN_TQ7DL_GUARD_WORD
#error "LIN_TQ7DL_GUARD_WORD comes from the CMake cache"
#endif

namespace {

void usage(char **argv)
{
    say("Usage:\n");
    say("%s [-j] [-f <s19file>] [-c <serial dev>] [-d <debug level>] [-h]\n", argv[0]);
    say("-j: Specify if using jumperless flash\n");
    say("-f: Specify file to upload\n");
    say("-c: Specify the serial device\n");
    say("-d: Specify debug level (0-5)\n");
    say("-h: Display this help\n");
    say("-v: Verify the flash after writing\n");
    say("-n: Check the image and print the plan without touching the port\n");
    say("-F: Fast mode: no fixed pauses, merged blocks, no blank blocks\n");
    say("--version: Print the version\n");
    say("-i: Identify the part; with an image, check that it fits before erasing\n");
    say("-r: Read the flash into an S19 file\n");
    say("-E: Erase the flash and reset, write nothing\n");
    say("-a: Addresses of S2/S3 records: banked (default) or linear\n");
    say("--part: With -n, check the image against a named part (%s)\n", named_parts_list().c_str());
    say("--pages: With -r, the pages to read, as FIRST-LAST\n");
    say("--include-erased: With -r or --eeprom-read, keep the runs of 0xFF\n");
    say("--eeprom-read: Read the EEPROM into an S19 file\n");
    say("--eeprom-write: Erase the EEPROM and write an S19 file into it\n");
    say("--eeprom-erase: Erase the EEPROM\n");
    say("--gang: Write the image to several boards at once: --gang DEV[,DEV...], repeatable\n");
    say("--ports-from: Read the gang's devices from a file, one a line\n");
    say("--result: Append a JSON line per board to a file (- for stdout)\n");
}

// "FIRST-LAST", each a C number (0x30-0x3f); false for anything else.
bool parse_pages(const char *text, int &first, int &last)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long a = std::strtoul(text, &end, 0);
    if (end == text || *end != '-' || errno)
        return false;
    const char *second = end + 1;
    const unsigned long b = std::strtoul(second, &end, 0);
    if (end == second || *end != '\0' || errno || a > 0xFF || b > 0xFF || a > b)
        return false;
    first = int(a);
    last = int(b);
    return true;
}

// The new options, as given; which of them go together is checked once all are read.
struct target_options {
    bool identify = false, erase_only = false, eeprom_erase = false, include_erased = false;
    bool addresses_given = false;
    std::optional<std::string> read, eeprom_read, eeprom_write, part, pages;
};

// What contradicts what, as the line before the usage text; empty if nothing does.
std::string contradiction(const target_options &t, bool file_given, bool dry_run, bool verify)
{
    std::vector<const char *> ops;
    if (t.read)
        ops.push_back("-r");
    if (t.erase_only)
        ops.push_back("-E");
    if (t.eeprom_read)
        ops.push_back("--eeprom-read");
    if (t.eeprom_write)
        ops.push_back("--eeprom-write");
    if (t.eeprom_erase)
        ops.push_back("--eeprom-erase");
    const auto both = [](const char *a, const char *b) {
        return std::string("Options ") + a + " and " + b + " contradict each other";
    };
    if (ops.size() > 1)
        return both(ops[0], ops[1]);
    if (!ops.empty() && file_given)
        return both(ops[0], "-f");
    if (dry_run && !ops.empty())
        return both("-n", ops[0]);
    if (dry_run && t.identify)
        return both("-n", "-i");
    if (t.part && !dry_run)
        return "Option --part goes with -n only";
    if (t.pages && !t.read)
        return "Option --pages goes with -r only";
    if (t.include_erased && !t.read && !t.eeprom_read)
        return "Option --include-erased goes with -r or --eeprom-read only";
    const bool writes = ops.empty() ? !t.identify || file_given : bool(t.eeprom_write);
    if (verify && !writes)
        return ops.empty() ? both("-v", "-i without an image") : both("-v", ops[0]);
    if (t.addresses_given && !ops.empty() && !t.read)
        return both("-a", ops[0]);
    return {};
}

// Base-10 like strtol, held to the signed 32-bit range.
int debug_level(const char *text)
{
    errno = 0;
    const long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return int(v);
}

[[noreturn]] void out_of_memory()
{
    fatal("Out of memory, exiting...\n");
}

} // namespace

int main(int argc, char **argv)
{
    std::set_new_handler(out_of_memory);
    // Every operation, from the first moment: a signal before the first byte to the board ends
    // the run at once, even one blocked reading an image from a FIFO.
    install_interrupt_handlers();

    // Owned copies of the option strings; a later -f or -c replaces an earlier one.
    std::optional<std::string> s19file, serial_dev;
    bool jumperless = false, verify = false, dry_run = false;
    std::vector<std::string> gang_ports;  // --gang and --ports-from, in order
    bool gang_named = false;              // either was given, even if it named no device
    std::optional<std::string> result_path;

    target_options target;

    enum {
        OPT_VERSION = 256,
        OPT_PART,
        OPT_PAGES,
        OPT_INCLUDE_ERASED,
        OPT_EEPROM_READ,
        OPT_EEPROM_WRITE,
        OPT_EEPROM_ERASE,
        OPT_GANG,
        OPT_PORTS_FROM,
        OPT_RESULT
    };
    static const option long_options[] = {
        {"jumperless", no_argument, nullptr, 'j'}, {"file", required_argument, nullptr, 'f'},
        {"port", required_argument, nullptr, 'c'}, {"debug", required_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},       {"verify", no_argument, nullptr, 'v'},
        {"dry-run", no_argument, nullptr, 'n'},    {"fast", no_argument, nullptr, 'F'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"gang", required_argument, nullptr, OPT_GANG},
        {"ports-from", required_argument, nullptr, OPT_PORTS_FROM},
        {"result", required_argument, nullptr, OPT_RESULT},

        {"info", no_argument, nullptr, 'i'},       {"read", required_argument, nullptr, 'r'},
        {"erase", no_argument, nullptr, 'E'},      {"addresses", required_argument, nullptr, 'a'},
        {"part", required_argument, nullptr, OPT_PART},
        {"pages", required_argument, nullptr, OPT_PAGES},
        {"include-erased", no_argument, nullptr, OPT_INCLUDE_ERASED},
        {"eeprom-read", required_argument, nullptr, OPT_EEPROM_READ},
        {"eeprom-write", required_argument, nullptr, OPT_EEPROM_WRITE},
        {"eeprom-erase", no_argument, nullptr, OPT_EEPROM_ERASE},
        {nullptr, 0, nullptr, 0}};

    int opt;
    while ((opt = getopt_long(argc, argv, "jf:c:d:hvnFir:Ea:", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'j':
            jumperless = true;
            break;
        case 'f':
            s19file = optarg;
            break;
        case 'c':
            serial_dev = optarg;
            break;
        case 'd':
            debug = debug_level(optarg);
            say("Enabled debug level %d\n", debug);
            break;
        case 'h':
            usage(argv);
            return 0;
        case 'v':
            verify = true;
            break;
        case 'n':
            dry_run = true;
            break;
        case 'F':
            fast = true;
            hold_reset_vector = true;
            break;
        case OPT_VERSION:
            std::printf("lin_tq7dl %s\n", LIN_TQ7DL_VERSION);
            std::printf("guard word: %s (the application firmware must listen for it)\n",
                        LIN_TQ7DL_GUARD_WORD);
            return 0;
        case OPT_GANG:
            gang_named = true;
            for (auto &p : split_port_list(optarg))
                gang_ports.push_back(std::move(p));
            break;
        case OPT_PORTS_FROM:
            gang_named = true;
            read_port_file(gang_ports, optarg);
            break;
        case OPT_RESULT:
            result_path = optarg;
            break;
        case 'i':
            target.identify = true;
            break;
        case 'r':
            target.read = optarg;
            break;
        case 'E':
            target.erase_only = true;
            break;
        case 'a':
            if (std::strcmp(optarg, "banked") != 0 && std::strcmp(optarg, "linear") != 0) {
                say("-a takes banked or linear, not %s\n", optarg);
                usage(argv);
                return 1;
            }
            linear_addresses = std::strcmp(optarg, "linear") == 0;
            target.addresses_given = true;
            break;
        case OPT_PART:
            target.part = optarg;
            break;
        case OPT_PAGES:
            target.pages = optarg;
            break;
        case OPT_INCLUDE_ERASED:
            target.include_erased = true;
            break;
        case OPT_EEPROM_READ:
            target.eeprom_read = optarg;
            break;
        case OPT_EEPROM_WRITE:
            target.eeprom_write = optarg;
            break;
        case OPT_EEPROM_ERASE:
            target.eeprom_erase = true;
            break;
        default:
            say("Unrecognized commandline flag -%c\n", opt);
            usage(argv);
            return 1;
        }
    }

    // "lin_tq7dl fw.s19 -c DEV" would flash the default image instead of fw.s19.
    if (optind < argc) {
        say("unexpected argument '%s' (give the image with -f)\n", argv[optind]);
        usage(argv);
        return 1;
    }

    if (const std::string c = contradiction(target, s19file.has_value(), dry_run, verify);
        !c.empty()) {
        say("%s\n", c.c_str());
        usage(argv);
        return 1;
    }
    target_run run;
    if (target.pages && !parse_pages(target.pages->c_str(), run.first_page, run.last_page)) {
        say("--pages takes FIRST-LAST, such as 0x30-0x3f, not %s\n", target.pages->c_str());
        usage(argv);
        return 1;
    }
    std::optional<part_info> named;
    if (target.part) {
        const std::optional<target_regs> regs = named_part(*target.part);
        if (!regs) {
            say("Unknown part %s (known: %s)\n", target.part->c_str(), named_parts_list().c_str());
            usage(argv);
            return 1;
        }
        named = decode_part(*regs).part;
    }

    const bool image_write = !target.read && !target.erase_only && !target.eeprom_read &&
                             !target.eeprom_write && !target.eeprom_erase &&
                             (!target.identify || s19file || dry_run);

    if (gang_ports.size() > 1 || result_path) {
        // A gang and the record are for writing an image; the other operations take one board.
        const char *other = target.read           ? "-r"
                            : target.erase_only   ? "-E"
                            : target.eeprom_read  ? "--eeprom-read"
                            : target.eeprom_write ? "--eeprom-write"
                            : target.eeprom_erase ? "--eeprom-erase"
                            : target.identify && !s19file && !dry_run ? "-i without an image"
                                                                      : nullptr;
        if (other) {
            say("Options %s and %s contradict each other\n",
                gang_ports.size() > 1 ? "--gang" : "--result", other);
            usage(argv);
            return 1;
        }
    }
    // An empty station file must not fall back to the default port: that is some other device.
    if (gang_named && gang_ports.empty())
        fatal("--gang/--ports-from name no device: each board needs its port\n");
    if (!gang_ports.empty()) {
        if (serial_dev)
            fatal("-c and --gang/--ports-from both name the port: give the boards one way\n");
        check_distinct_ports(gang_ports);
        hold_reset_vector = true;  // a board cut off mid-run must still come up in the monitor
        serial_dev = gang_ports.front();
    }
    if (!s19file)
        s19file = "tq7_lumo.s19";
    if (!serial_dev)
        serial_dev = "/dev/ttyS0";
    total_bytes = 0;

    if (dry_run) {
        read_s19(s19file->c_str());
        check_s19(s19file->c_str());
        if (linear_addresses)
            check_linear_pages(s19file->c_str());
        if (named)
            check_image_fits(s19file->c_str(), *named);
        print_plan(s19file->c_str());
        if (named)
            std::printf("Fits the %s (pages 0x%02x-0x3f)\n", named->name.c_str(),
                        unsigned(named->first_page));
        free_s19();
        return 0;
    }

    if (!image_write) {
        if (target.read || target.eeprom_read || (!target.erase_only && !target.eeprom_write &&
                                                  !target.eeprom_erase))
            set_interrupt_outcome("nothing was written to the board");
        run.port = serial_dev->c_str();
        run.jumperless = jumperless;
        run.show_part = target.identify;
        run.verify = verify;
        run.include_erased = target.include_erased;
        if (target.read)
            return run_read_flash(run, target.read->c_str());
        if (target.erase_only)
            return run_erase_only(run);
        if (target.eeprom_read)
            return run_eeprom_read(run, target.eeprom_read->c_str());
        if (target.eeprom_write)
            return run_eeprom_write(run, target.eeprom_write->c_str());
        if (target.eeprom_erase)
            return run_eeprom_erase(run);
        return run_identify(run);
    }

    if (result_path)
        result_open(result_path->c_str());
    result_begin(s19file->c_str(), verify, jumperless);
    // Every line is checked before the first byte goes to a board: a damaged image must not
    // cost a board its old firmware.
    const auto read_and_check_image = [&] {
        run_fault = "image-refused";
        read_s19(s19file->c_str());
        check_s19(s19file->c_str());
        if (linear_addresses)
            check_linear_pages(s19file->c_str());
        run_fault = nullptr;
        result_image_checked();
    };
    const bool gang = gang_ports.size() > 1;
    if (gang) {
        // Checked once, before any port is opened; each board's child inherits it.
        read_and_check_image();
        serial_dev = run_gang(gang_ports, verify);
    }
    result_port(serial_dev->c_str());

    open_comm_port(serial_dev->c_str());
    serial_dev.reset();

    // A single board's port is opened before its image is read, as it always was.
    if (!gang)
        read_and_check_image();

    if (fast)
        port_low_latency();
    if (jumperless)
        enter_boot_mode();
    run_fault = "no-wakeup";
    wakeup_S12();
    run_fault = nullptr;
    if (target.identify) {
        // Refused before the erase: the board keeps its firmware.
        run_fault = "part-refused";
        const part_info p = identify_target();
        print_part(p, stdout);
        std::fflush(stdout);
        refuse_secured(p);
        run_fault = "image-refused";
        check_image_fits(s19file->c_str(), p);
        run_fault = nullptr;
    }
    s19file.reset();
    erase_S12();
    send_S12();
    int differ = verify ? verify_S12() : 0;
    // A held-back reset vector goes in last, and only onto an image that was written with clean
    // replies and verified: a board whose image failed must not boot it.
    if (!reset_vector_written && !fault_replies && !differ) {
        send_S12(plan_pass::reset_vector);
        if (verify)
            differ = verify_S12(plan_pass::reset_vector);
    }
    if (differ)
        note_fault("verify-failed");
    free_s19();
    reset_proc();
    close_comm_port();

    say("Wrote %d bytes\n", total_bytes);
    if (fault_replies)
        say("%d target repl%s reported a fault; the first: %s\n", fault_replies,
            fault_replies == 1 ? "y" : "ies", first_fault.c_str());
    if (fault_replies)
        note_fault("fault-reply");
    if (!reset_vector_written)
        say("the reset vector was not written: the board stays in the monitor\n");
    progress_summary();
    exit_status = fault_replies || differ ? 1 : 0;
    return exit_status;
}
