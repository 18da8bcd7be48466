// The dry run's plan: per page blocks, bytes and ranges, skips, totals and the estimate.
#include "upload/upload.h"

#include "serial/comm_port.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using tq7test::bytes;
using tq7test::CaptureFd;
using tq7test::srec;

namespace {

class DryRun : public ::testing::Test {
  protected:
    void SetUp() override
    {
        tq7test::reset_run_state();
        // Header, a low block, two contiguous records, a block of erased bytes, one
        // above the window, one in page 0x3C.
        tq7test::load_lines({"S00600004844521B", srec('1', 0x0300, bytes(16, 0x01)),
                             srec('1', 0x4000, bytes(16, 0x02)), srec('1', 0x4010, bytes(16, 0x03)),
                             srec('1', 0x5000, bytes(16, 0xFF)), srec('1', 0xC000, bytes(16, 0x04)),
                             srec('2', 0x3C8000, bytes(32, 0x05)), "S9030000FC"});
    }
    void TearDown() override { tq7test::reset_run_state(); }

    std::string plan()
    {
        CaptureFd out(1);
        print_plan("fw.s19");
        return out.finish();
    }
};

} // namespace

TEST_F(DryRun, DefaultModePlan)
{
    EXPECT_EQ(plan(), "Plan for fw.s19 (default mode):\n"
                      "  page 0x00: 4 blocks, 64 bytes: 0x4000-0x401f 0x5000-0x500f 0xc000-0xc00f\n"
                      "  page 0x3c: 1 block, 32 bytes: 0x8000-0x801f\n"
                      "Skipped: 1 block, 16 bytes at or below 0x3ff (RAM and registers)\n"
                      "Total: 96 data bytes in 5 blocks\n"
                      "Estimated time: 1.0 s at 115200 baud with the fixed pauses; the target's "
                      "erase time comes on top\n");
}

TEST_F(DryRun, FastModePlanMergesAndLeavesOutErasedBlocks)
{
    fast = true;
    EXPECT_EQ(plan(), "Plan for fw.s19 (fast mode):\n"
                      "  page 0x00: 2 blocks, 48 bytes: 0x4000-0x401f 0xc000-0xc00f\n"
                      "  page 0x3c: 1 block, 32 bytes: 0x8000-0x801f\n"
                      "Skipped: 1 block, 16 bytes at or below 0x3ff (RAM and registers)\n"
                      "Not sent: 1 block, 16 bytes of erased flash (0xff)\n"
                      "Total: 80 data bytes in 3 blocks\n"
                      "Estimated time: 0.0 s at 115200 baud; the target's erase time comes on "
                      "top\n");
}

TEST_F(DryRun, TotalEqualsWhatTheUploadWrites)
{
    fast = true;
    std::smatch m;
    const std::string text = plan();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Total: ([0-9]+) data bytes")));

    tq7test::Pty pty;
    open_comm_port(pty.slave_path());
    pty.send(tq7test::ok_replies(16));
    CaptureFd err(2);
    send_S12();
    err.finish();
    close_comm_port();
    EXPECT_EQ(std::to_string(total_bytes), m[1].str());
}

TEST_F(DryRun, EmptyImagePlansNothing)
{
    tq7test::load_lines({});
    const std::string text = plan();
    EXPECT_NE(text.find("Total: 0 data bytes in 0 blocks\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("page 0x"), std::string::npos) << text;
}

TEST_F(DryRun, AHeldBackResetVectorIsPlannedLast)
{
    fast = true;
    hold_reset_vector = true;
    tq7test::load_lines({srec('1', 0xC000, bytes(16, 0x04)), srec('1', 0xFFFE, {0xC0, 0x00}),
                         srec('2', 0x3C8000, bytes(32, 0x05))});
    // Page 0x00, 0x3C, back to 0x00 for the vector: two page changes, as the run makes them.
    EXPECT_EQ(plan(), "Plan for fw.s19 (fast mode):\n"
                      "  page 0x00: 2 blocks, 18 bytes: 0xc000-0xc00f 0xfffe-0xffff\n"
                      "  page 0x3c: 1 block, 32 bytes: 0x8000-0x801f\n"
                      "Written last: 1 block, 2 bytes holding the reset vector (0xfffe-0xffff)\n"
                      "Total: 50 data bytes in 3 blocks\n"
                      "Estimated time: 0.0 s at 115200 baud; the target's erase time comes on "
                      "top\n");
}
