// run.cpp - the run sequences: the dry run, the write and the hand-off to the other operations.
#include "run.h"

#include "image/s19.h"
#include "interrupt.h"
#include "line/gang.h"
#include "monitor/baud.h"
#include "monitor/monitor.h"
#include "report.h"
#include "result/result.h"
#include "serial/comm_port.h"
#include "state.h"
#include "target/operations.h"
#include "target/target.h"
#include "upload/eeprom.h"
#include "upload/upload.h"

#include <cstdio>

int run_dry_run(const options &o)
{
    const char *path = o.s19file->c_str();
    read_s19(path);
    check_s19(path);
    if (linear_addresses)
        check_linear_pages(path);
    // Without --part only the family is known: its monitor's area, not the part's pages.
    check_image_fits(path, state::part.map, o.named.has_value());
    print_plan(path);
    if (o.named)
        std::printf("Fits the %s (pages 0x%02x-0x%02x)\n", o.named->name.c_str(),
                    unsigned(o.named->first_page), unsigned(o.named->last_page));
    free_s19();
    return 0;
}

int run_target_operation(const options &o)
{
    target_run run;
    run.port = o.serial_dev->c_str();
    run.jumperless = o.jumperless;
    run.show_part = o.identify;
    run.verify = o.verify;
    run.include_erased = o.include_erased;
    run.first_page = o.first_page;
    run.last_page = o.last_page;
    if (o.op == operation::read_flash || o.op == operation::eeprom_read ||
        o.op == operation::identify)
        set_interrupt_outcome("nothing was written to the board");
    switch (o.op) {
    case operation::read_flash:
        return run_read_flash(run, o.read->c_str());
    case operation::erase_only:
        return run_erase_only(run);
    case operation::eeprom_read:
        return run_eeprom_read(run, o.eeprom_read->c_str());
    case operation::eeprom_write:
        return run_eeprom_write(run, o.eeprom_write->c_str());
    case operation::eeprom_erase:
        return run_eeprom_erase(run);
    default:
        return run_identify(run);
    }
}

namespace {

// Every line is checked before the first byte goes to a board: a damaged image must not cost a
// board its old firmware.
void read_and_check_image(const char *path)
{
    run_fault = "image-refused";
    read_s19(path);
    check_s19(path);
    if (linear_addresses)
        check_linear_pages(path);
    run_fault = nullptr;
    result_image_checked();
}

// The closing lines and the status of a write that got to its end.
int write_report(int differ)
{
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

} // namespace

int run_write(const options &o)
{
    const char *image = o.s19file->c_str();
    std::string port = *o.serial_dev;
    total_bytes = 0;

    if (o.result_path)
        result_open(o.result_path->c_str());
    result_begin(image, o.verify, o.jumperless);
    const bool gang = o.gang_ports.size() > 1;
    if (gang) {
        // Checked once, before any port is opened; each board's child inherits it.
        read_and_check_image(image);
        port = run_gang(o.gang_ports, o.verify);
    }
    result_port(port.c_str());

    open_comm_port(port.c_str());

    // A single board's port is opened before its image is read, as it always was.
    if (!gang)
        read_and_check_image(image);

    if (fast)
        port_low_latency();
    if (o.jumperless)
        enter_boot_mode();
    run_fault = "no-wakeup";
    wakeup_S12();
    run_fault = nullptr;
    // Every write knows its part, and the whole image is held against it, before the erase:
    // a refused image leaves the board its firmware.
    run_fault = "part-refused";
    const family_profile *checked = &state::part.map.family();
    const part_info p = identify_target(o.identify, !o.identify);
    if (o.identify) {
        print_part(p, stdout);
        std::fflush(stdout);
    }
    run_fault = "image-refused";
    // The image was checked on another family's map (the fixed pages, the vectors): again.
    if (&state::part.map.family() != checked) {
        check_s19(image);
        if (linear_addresses)
            check_linear_pages(image);
    }
    check_image_fits(image, state::part.map);
    run_fault = nullptr;
    link_speed_up(true);
    board_changes_from_here();
    erase_S12();
    int differ = write_image_eeprom(o.verify);
    send_S12();
    differ += o.verify ? verify_S12() : 0;
    drop_stale_bytes();  // bytes after the last reply fault it before the vector is decided
    // A held-back reset vector goes in last, and only onto an image that was written with clean
    // replies and verified: a board whose image failed must not boot it.
    if (!reset_vector_written && !fault_replies && !differ) {
        send_S12(plan_pass::reset_vector);
        if (o.verify)
            differ = verify_S12(plan_pass::reset_vector);
    }
    if (differ)
        note_fault("verify-failed");
    free_s19();
    reset_proc();
    close_comm_port();
    return write_report(differ);
}
