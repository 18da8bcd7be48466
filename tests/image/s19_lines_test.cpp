// The image file as a table of whole lines: reading, trimming, the level-5 echo, release.
#include "image/s19.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tq7test::srec;
using tq7test::TempFile;

namespace {

using lines = std::vector<std::string>;

class S19Lines : public ::testing::Test {
  protected:
    void SetUp() override { tq7test::reset_run_state(); }
    void TearDown() override { tq7test::reset_run_state(); }

    // read_s19 of a file holding `text`, stderr kept aside.
    lines read(const std::string &text, std::string *echo = nullptr)
    {
        TempFile f(text);
        tq7test::CaptureFd err(2);
        read_s19(f.path());
        const std::string e = err.finish();
        if (echo)
            *echo = e;
        EXPECT_EQ(count, fileBuf.size());
        return fileBuf;
    }
};

} // namespace

TEST(S19Chomp, CutsAtTheLastLineFeedThenAtTheLastCarriageReturn)
{
    struct row {
        const char *in;
        const char *out;
    };
    const row rows[] = {
        {"S9030000FC\n", "S9030000FC"},
        {"S9030000FC\r\n", "S9030000FC"},
        {"S9030000FC", "S9030000FC"},
        {"ab\rcd\r\n", "ab\rcd"},  // a CR inside a CRLF line stays
        {"ab\rcd\n", "ab"},        // after a bare LF the last CR ends the text
        {"ab\rcd", "ab"},          // so it does in a piece without LF
        {"abc\r\r\n", "abc\r"},
        {"ab\ncd", "ab"},          // the last LF, wherever it is
        {"\n", ""},
        {"", ""},
    };
    for (const row &r : rows) {
        std::string s = r.in;
        SCOPED_TRACE(::testing::PrintToString(s));
        tq7_chomp(s);
        EXPECT_EQ(s, r.out);
    }
}

TEST_F(S19Lines, CrlfAndLfFilesGiveTheSameEntries)
{
    const lines want = {"S00600004844521B", srec('1', 0x4000, {1, 2, 3}), "S9030000FC"};
    EXPECT_EQ(read("S00600004844521B\n" + want[1] + "\nS9030000FC\n"), want);
    EXPECT_EQ(read("S00600004844521B\r\n" + want[1] + "\r\nS9030000FC\r\n"), want);
}

TEST_F(S19Lines, LongRecordStaysOneEntry)
{
    const std::string longest = srec('1', 0x4000, tq7test::bytes(252, 0x5A));
    ASSERT_EQ(longest.size(), 514u);
    // 254 and 255 characters were the old piece boundaries.
    const std::string mid = srec('1', 0x5000, tq7test::bytes(125, 0x11));
    ASSERT_EQ(mid.size(), 260u);
    EXPECT_EQ(read(longest + "\n" + mid + "\r\nS9030000FC\n"), (lines{longest, mid, "S9030000FC"}));
}

TEST_F(S19Lines, BlankLinesAndALastLineWithoutLineFeedAreEntries)
{
    EXPECT_EQ(read("S00600004844521B\n\n\r\n  \nS9030000FC"),
              (lines{"S00600004844521B", "", "", "  ", "S9030000FC"}));
}

TEST_F(S19Lines, EmptyFileGivesAnEmptyTable)
{
    EXPECT_TRUE(read("").empty());
    EXPECT_EQ(count, 0u);
    free_s19();
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(fileBuf.empty());
}

TEST_F(S19Lines, ReadingAgainReplacesTheTable)
{
    read("S1\nS2\nS3\n");
    EXPECT_EQ(read("S9030000FC\n"), lines{"S9030000FC"});
    EXPECT_EQ(count, 1u);
}

TEST_F(S19Lines, FreeReleasesTheTable)
{
    read("S00600004844521B\nS9030000FC\n");
    free_s19();
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(fileBuf.empty());
}

TEST_F(S19Lines, EchoAtLevelFiveReproducesTheFileText)
{
    const std::string text =
        "S00600004844521B\r\n" + srec('1', 0x4000, {1, 2}) + "\n\n  \r\nS9030000FC";
    struct row {
        int level;
        bool echoed;
    };
    for (const row r : {row{5, true}, row{6, true}, row{1000, true}, row{4, false}, row{1, false},
                        row{0, false}, row{-5, false}}) {
        SCOPED_TRACE("level " + std::to_string(r.level));
        debug = r.level;
        std::string echo;
        read(text, &echo);
        EXPECT_EQ(echo, r.echoed ? text : "");
    }
}

TEST_F(S19Lines, MissingFileEndsTheRun)
{
    EXPECT_EXIT(read_s19("/nonexistent/dir/fw.s19"), ::testing::ExitedWithCode(1),
                "^Could not open s19 file: /nonexistent/dir/fw\\.s19, exiting\\.\\.\\.\n$");
}

TEST_F(S19Lines, AReadErrorIsFatalNotAnEarlyEnd)
{
    // A directory opens but cannot be read: half an image must not pass for all of it.
    TempFile f("");
    const std::string dir = std::string(f.path()).substr(0, std::string(f.path()).rfind('/'));
    const auto r = tq7test::run_in_child([&] { read_s19(dir.c_str()); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, dir + ": read failed: Is a directory\n");
}
