// lin_tq7dl.cpp - main, usage and the run sequence: open, read, wake, erase, write, reset.
#include "image/s19.h"
#include "line/gang.h"
#include "monitor/monitor.h"
#include "report.h"
#include "result/result.h"
#include "serial/comm_port.h"
#include "state.h"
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
    say("--gang: Write the image to several boards at once: --gang DEV[,DEV...], repeatable\n");
    say("--ports-from: Read the gang's devices from a file, one a line\n");
    say("--result: Append a JSON line per board to a file (- for stdout)\n");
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

    // Owned copies of the option strings; a later -f or -c replaces an earlier one.
    std::optional<std::string> s19file, serial_dev;
    bool jumperless = false, verify = false, dry_run = false;
    std::vector<std::string> gang_ports;  // --gang and --ports-from, in order
    bool gang_named = false;              // either was given, even if it named no device
    std::optional<std::string> result_path;

    enum { OPT_VERSION = 256, OPT_GANG, OPT_PORTS_FROM, OPT_RESULT };
    static const option long_options[] = {
        {"jumperless", no_argument, nullptr, 'j'}, {"file", required_argument, nullptr, 'f'},
        {"port", required_argument, nullptr, 'c'}, {"debug", required_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},       {"verify", no_argument, nullptr, 'v'},
        {"dry-run", no_argument, nullptr, 'n'},    {"fast", no_argument, nullptr, 'F'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"gang", required_argument, nullptr, OPT_GANG},
        {"ports-from", required_argument, nullptr, OPT_PORTS_FROM},
        {"result", required_argument, nullptr, OPT_RESULT}, {nullptr, 0, nullptr, 0}};

    int opt;
    while ((opt = getopt_long(argc, argv, "jf:c:d:hvnF", long_options, nullptr)) != -1) {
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
        print_plan(s19file->c_str());
        free_s19();
        return 0;
    }

    if (result_path)
        result_open(result_path->c_str());
    result_begin(s19file->c_str(), verify, jumperless);
    install_interrupt_handlers();
    const bool gang = gang_ports.size() > 1;
    if (gang) {
        // Checked once, before any port is opened; each board's child inherits it.
        run_fault = "image-refused";
        read_s19(s19file->c_str());
        check_s19(s19file->c_str());
        run_fault = nullptr;
        result_image_checked();
        serial_dev = run_gang(gang_ports, verify);
    }
    result_port(serial_dev->c_str());

    open_comm_port(serial_dev->c_str());
    serial_dev.reset();

    // Every line is checked before the first byte goes to the target: a damaged
    // image must not cost the board its old firmware.
    if (!gang) {
        run_fault = "image-refused";
        read_s19(s19file->c_str());
        check_s19(s19file->c_str());
        run_fault = nullptr;
        result_image_checked();
    }
    s19file.reset();

    if (fast)
        port_low_latency();
    if (jumperless)
        enter_boot_mode();
    run_fault = "no-wakeup";
    wakeup_S12();
    run_fault = nullptr;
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
