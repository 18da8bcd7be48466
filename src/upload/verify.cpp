// verify.cpp - verify_S12: read the written blocks back with the monitor's read command.
#include "upload/upload.h"

#include "monitor/monitor.h"
#include "report.h"
#include "state.h"

#include <cstdint>
#include <vector>

namespace {

// The monitor refuses writes to its own area and moves the interrupt vectors
// 0x800 lower, so what is there never equals the image. Page 0x3F shows the
// same flash at window addresses 0xB800-0xBFFF.
bool monitor_area(std::uint32_t address)
{
    const std::uint32_t pg = address >> 16, a16 = address & 0xFFFF;
    return (pg == 0 && a16 >= 0xF800) || (pg == 0x3F && a16 >= 0xB800 && a16 <= 0xBFFF);
}

constexpr int SHOWN_DIFFERENCES = 10;

} // namespace

int verify_S12(plan_pass pass)
{
    const bool vector_pass = pass == plan_pass::reset_vector;
    std::uint64_t planned = 0;
    if (progress_enabled())
        plan_s19(fast, false, [&](std::uint32_t a, std::span<const std::uint8_t> d) {
            if (a > 0x3FF && in_pass(pass, a, d.size()))
                planned += d.size();
        });

    int verified = 0, unchecked = 0, differ = 0;
    std::vector<std::uint8_t> readback;
    progress_begin("Verifying", planned);
    plan_s19(fast, false, [&](std::uint32_t a, std::span<const std::uint8_t> d) {
        if (a <= 0x3FF || !in_pass(pass, a, d.size()))
            return;  // skipped by the writer, never written; or not this pass's
        std::size_t i = 0;
        while (i < d.size()) {
            if (vector_pass && reset_vector_byte(a + std::uint32_t(i))) {
                // Read where the monitor keeps it; the image's place is the monitor's own.
                const std::uint32_t image_at = a + std::uint32_t(i);
                const std::size_t n =
                    !(image_at & 1) && i + 1 < d.size() && reset_vector_byte(image_at + 1) ? 2 : 1;
                const std::uint16_t kept = std::uint16_t(RESET_VECTOR_KEPT + (image_at & 1));
                std::uint8_t got[2] = {};
                sendPPAGE(kept, false);
                read_block(kept, got, n);
                for (std::size_t k = 0; k < n; ++k) {
                    if (got[k] == d[i + k])
                        ++verified;
                    else if (++differ <= SHOWN_DIFFERENCES)
                        say("Verify: reset vector at 0x%04x (kept at 0x%04x): wrote 0x%02x, "
                            "read 0x%02x\n",
                            unsigned(0xFFFE + ((image_at + k) & 1)), unsigned(kept + k), d[i + k],
                            got[k]);
                }
                i += n;
                progress_advance(n);
                continue;
            }
            if (monitor_area(a + std::uint32_t(i))) {
                ++unchecked;
                ++i;
                progress_advance(1);
                continue;
            }
            std::size_t n = 1;
            while (i + n < d.size() && !monitor_area(a + std::uint32_t(i + n)) &&
                   !(vector_pass && reset_vector_byte(a + std::uint32_t(i + n))))
                ++n;
            const std::uint32_t at = a + std::uint32_t(i);
            sendPPAGE(at, false);
            readback.resize(n);
            read_block(at, readback.data(), n);
            for (std::size_t k = 0; k < n; ++k) {
                if (readback[k] == d[i + k]) {
                    ++verified;
                    continue;
                }
                if (++differ <= SHOWN_DIFFERENCES) {
                    const std::uint32_t bad = at + std::uint32_t(k);
                    say("Verify: page 0x%02x address 0x%04x: wrote 0x%02x, read 0x%02x\n",
                        unsigned(bad >> 16), unsigned(bad & 0xFFFF), d[i + k], readback[k]);
                }
            }
            progress_advance(n);
            i += n;
        }
    });
    progress_end();

    if (unchecked)
        say("%d bytes in the monitor's protected area (0xf800-0xffff) could not be checked\n",
            unchecked);
    if (differ)
        say("Verify failed: %d of %d bytes differ\n", differ, verified + differ);
    else if (vector_pass)
        say("Verified the reset vector (kept at 0x%04x)\n", unsigned(RESET_VECTOR_KEPT));
    else
        say("Verified %d bytes\n", verified);
    return differ;
}
