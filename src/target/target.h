// target.h - the part on the other end: identify it over the monitor, print it, check an image
// against it.
#pragma once

#include "target/part.h"

#include <cstdio>
#include <span>
#include <string>

// B7, the identification registers and, with `full` (what -i prints), FPROT of every block
// (FCNFG put back after) and the monitor's ID. A part that cannot be decoded ends the run
// naming its raw bytes.
part_info identify_target(bool full = true);

// What -i prints.
void print_part(const part_info &p, std::FILE *out);

// A secured part lets nothing through; ends the run before anything is erased.
void refuse_secured(const part_info &p);

// The first byte of the image the part cannot hold: on a page it lacks, or in the monitor's
// protected area other than the vectors it moves. `line` is 0 when everything fits.
struct fit_fault {
    std::size_t line = 0;      // 1-based line of the image
    std::uint32_t address = 0; // as planned: page in bits 16-23
    bool missing_page = false;
    std::string reason;
};
fit_fault check_fit(const part_info &p, std::span<const std::string> lines, bool linear);

// check_fit on fileBuf with the run's address format; a misfit ends the run with the file line.
void check_image_fits(const char *path, const part_info &p);

// -a linear: a record beyond linear address 0x3FFFFF (page 0xFF) ends the run with its line.
void check_linear_pages(const char *path);
