// Damaged and cut files, and every file of tests/regressions/: none is ever thresholded as if it
// were whole, none crashes the tool, writes to standard error, or takes much memory.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>

#include "tests/support.h"

namespace {

// One row feeds both CutFile and MutatedFile: `format` and `flags` choose how small_page() is
// encoded, and `file_name` is the name that the bytes are written under and that labels the test.
struct EncodedFormat {
  const char* file_name;
  FREE_IMAGE_FORMAT format;
  int flags;
  std::size_t optional_tail = 0;  // bytes at the end that a whole picture can do without
};
// GoogleTest finds this overload by the argument's type and prints the file name for a parameter
// instead of its raw bytes.
void PrintTo(const EncodedFormat& format, std::ostream* out) { *out << format.file_name; }

const EncodedFormat kFormats[] = {
    {"page.png", FIF_PNG, 0},
    {"page.tif", FIF_TIFF, 0},
    {"page-none.tif", FIF_TIFF, TIFF_NONE},
    {"page.bmp", FIF_BMP, 0},
    {"page.pgm", FIF_PGMRAW, 0},
    {"page-text.pgm", FIF_PGM, PNM_SAVE_ASCII},
    {"page.jpg", FIF_JPEG, 0},
    {"page-progressive.jpg", FIF_JPEG, JPEG_PROGRESSIVE},
    {"page.gif", FIF_GIF, 0},
    // The 26-byte TARGA 2 footer is optional: without it the file reads as TARGA 1.
    {"page.tga", FIF_TARGA, 0, 26},
    {"page-rle.tga", FIF_TARGA, TARGA_SAVE_RLE, 26},
};

class CutFile : public testing::TestWithParam<EncodedFormat> {};

TEST_P(CutFile, IsRefusedAsDamagedWhereverItIsCut) {
  const std::string whole = encode_picture(small_page(), GetParam().format, GetParam().flags);
  // With more than 200 bytes, each cut below is shorter than the whole, and the unsigned
  // subtraction of the tail (at most 26) and 8 cannot wrap round.
  ASSERT_GT(whole.size(), 200u);
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  write_file(folder.file(name), whole);
  // The uncut file must succeed first; otherwise a refusal below could come from the encoding and
  // not from the cut.
  const ToolRun whole_run = run_tool({name}, folder.path());
  ASSERT_EQ(whole_run.exit_status, 0) << whole_run.out;
  // std::remove returns 0 only if it deleted something, so this proves that the run wrote its
  // output, and also clears it before the cut files are tried.
  ASSERT_EQ(std::remove(folder.file("filtered.tif").c_str()), 0);

  // For a 1000-byte TARGA file the lengths are 8, 40, 250, 500, 900 and 966. The last cut drops
  // the 26-byte footer and 8 bytes before it, as losing the footer alone would leave a whole
  // picture.
  for (std::size_t keep : {std::size_t(8), std::size_t(40), whole.size() / 4, whole.size() / 2,
                           whole.size() * 9 / 10, whole.size() - GetParam().optional_tail - 8}) {
    write_file(folder.file(name), whole.substr(0, keep));
    expect_refused_as_damaged(run_tool({name}, folder.path()), folder, name,
                              name + " cut to " + std::to_string(keep));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CutFile, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<EncodedFormat>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, while the file names hold dots and hyphens.
                           return test_name_of(info.param.file_name);
                         });

// Either a clean refusal or a real result: exit 0 with a valid 1-bit TIFF, or exit 1 with none.
void expect_clean_outcome(const ToolRun& run, const ScratchFolder& folder,
                          const std::string& what) {
  EXPECT_EQ(run.err, "") << what;
  ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << what << " exit " << run.exit_status;
  if (run.exit_status == 0) {
    const BilevelPicture output = read_bilevel_tiff(folder.file("filtered.tif"));
    EXPECT_TRUE(output.readable && output.bits_per_sample == 1) << what;
    EXPECT_NE(run.out.find("threshold="), std::string::npos) << what;
  } else {
    EXPECT_FALSE(file_exists(folder.file("filtered.tif"))) << what;
  }
  // A refusal must leave no output, so the result of one trial has to go before the next. After a
  // refusal there is nothing to delete, hence the ignored return value.
  std::remove(folder.file("filtered.tif").c_str());
}

// One random change of the kinds that damage files in practice.
std::string mutated(const std::string& whole, std::mt19937& random) {
  std::string bytes = whole;
  // Reads the current size at each call and gives an index from 0 to size - 1. `whole` must not be
  // empty, or this would divide by zero.
  const auto anywhere = [&] { return std::size_t(random() % bytes.size()); };
  switch (random() % 6) {
    case 0:  // a few flipped bits
      // `%` binds tighter than `<<`, so each of the 1 to 4 rounds flips exactly one bit.
      for (int i = 0, n = 1 + random() % 4; i < n; ++i)
        bytes[anywhere()] ^= char(1 << random() % 8);
      break;
    case 1:  // bytes set to extremes, as in length and size fields
      for (int i = 0, n = 1 + random() % 3; i < n; ++i)
        bytes[anywhere()] = random() % 2 ? '\xFF' : '\0';
      break;
    case 2:  // cut short
      // The new length is always below the old one and may be 0, which gives an empty file.
      bytes.resize(anywhere());
      break;
    case 3:  // a run of garbage written over the middle
      // Overwrites 1 to 64 bytes without changing the length; a run that starts 10 bytes before
      // the end stops after 10.
      for (std::size_t at = anywhere(), n = 1 + random() % 64; n-- && at < bytes.size(); ++at)
        bytes[at] = char(random());
      break;
    case 4: {  // a piece repeated
      // `at` is set first because `n` is limited by it: in 500 bytes, at 450, a draw of 100
      // becomes 50 and the file grows to 550.
      const std::size_t at = anywhere(),
                        n = std::min<std::size_t>(1 + random() % 100, bytes.size() - at);
      bytes.insert(at, bytes.substr(at, n));
      break;
    }
    default:  // a piece lost
      // erase shortens a count that runs past the end, and the position is always inside the
      // string, so it cannot throw.
      bytes.erase(anywhere(), 1 + random() % 100);
  }
  return bytes;
}

class MutatedFile : public testing::TestWithParam<EncodedFormat> {};

TEST_P(MutatedFile, EndsCleanlyEveryTime) {
  const std::string whole = encode_picture(small_page(), GetParam().format, GetParam().flags);
  ASSERT_FALSE(whole.empty());
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  // The seed depends only on the encoded size, so a failing trial number can be reproduced as long
  // as the encoding stays the same. The generator is passed by reference, so each trial continues
  // the sequence.
  std::mt19937 random(std::uint32_t(whole.size()));
  for (int trial = 0; trial < 300; ++trial) {
    write_file(folder.file(name), mutated(whole, random));
    expect_clean_outcome(run_tool({name}, folder.path()), folder,
                         name + " mutation " + std::to_string(trial));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, MutatedFile, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<EncodedFormat>& info) {
                           return test_name_of(info.param.file_name);
                         });

class RegressionFile : public testing::TestWithParam<RegressionCase> {};

TEST_P(RegressionFile, EndsWithItsLineCleanlyAndCheaply) {
  const RegressionCase& regression = GetParam();
  ScratchFolder folder;
  write_file(folder.file(regression.file), read_file(regressions_folder() + "/" + regression.file));
  const std::string earlier_output = "the output of an earlier run";
  // Planted so that both outcomes show: a success must replace this text with a readable TIFF, and
  // a refusal must leave it untouched.
  write_file(folder.file("filtered.tif"), earlier_output);
  const ToolRun run = run_tool({regression.file}, folder.path());
  // rfind with position 0 tests for a prefix. A row starting with "not-found" is a marker, for
  // which the expected line is built from the file name; any other row holds the expected line
  // itself.
  const bool refused_as_damaged = regression.must_print.rfind("not-found", 0) == 0;
  const std::string last_line =
      refused_as_damaged ? not_found_line(regression.file) : regression.must_print + "\n";
  // Only the end of the output is compared, so messages printed before the last line are accepted.
  EXPECT_TRUE(ends_with(run.out, last_line)) << "printed:\n" << run.out;
  EXPECT_EQ(run.err, "");
  if (regression.must_print.rfind("threshold=", 0) == 0) {
    EXPECT_EQ(run.exit_status, 0);
    const BilevelPicture output = read_bilevel_tiff(folder.file("filtered.tif"));
    EXPECT_TRUE(output.readable && output.bits_per_sample == 1);
  } else {
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(read_file(folder.file("filtered.tif")), earlier_output);
    std::vector<std::string> entries = {"filtered.tif", regression.file};
    // The comparison depends on order, and whether "filtered.tif" comes first depends on the
    // regression file's name.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(folder.entries(), entries);  // and no temporary file left behind
    EXPECT_LT(run.peak_memory_kib, kSmallPeakMemoryKib);
  }
}

INSTANTIATE_TEST_SUITE_P(Regressions, RegressionFile, testing::ValuesIn(regression_table()),
                         [](const testing::TestParamInfo<RegressionCase>& info) {
                           return test_name_of(info.param.file);
                         });

// RegressionFile runs only what the table lists, so a file added to the folder without a row would
// go untested unnoticed.
TEST(Regressions, EveryFileHasItsRowInTheTable) {
  std::vector<std::string> rows;
  for (const RegressionCase& regression : regression_table()) rows.push_back(regression.file);
  DIR* folder = opendir(regressions_folder().c_str());
  ASSERT_NE(folder, nullptr);
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    // Skips the "." and ".." entries that readdir returns, along with hidden files and the
    // folder's own notes.
    if (name[0] == '.' || name == "README.md") continue;
    EXPECT_NE(std::find(rows.begin(), rows.end(), name), rows.end()) << name << " has no row";
  }
  closedir(folder);
}

}  // namespace
