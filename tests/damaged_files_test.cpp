// Damaged, cut and lying files: none is ever thresholded as if it were whole, none crashes the
// tool, writes to standard error, or takes much memory.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <sstream>

#include "tests/support.h"

namespace {

// A small page-like picture with enough structure that every encoder makes a non-trivial file.
GreyPicture small_page() {
  std::mt19937 random(9);
  return make_picture(45, 30, [&](unsigned x, unsigned y) {
    const bool ink = (x / 2 + y / 3) % 5 == 0;
    return std::uint8_t((ink ? 30 : 190) + random() % 40);
  });
}

struct EncodedFormat {
  const char* file_name;
  FREE_IMAGE_FORMAT format;
  int flags;
  std::size_t optional_tail = 0;  // bytes at the end that a whole picture can do without
};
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

std::string test_name_of(const char* file_name) {
  std::string name = file_name;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::string not_found(const std::string& path) { return "File \"" + path + "\" not found.\n"; }

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A refused file: the not-found line last, no threshold, no output, nothing on standard error.
void expect_refused_as_damaged(const ToolRun& run, const ScratchFolder& folder,
                               const std::string& file_name, const std::string& name) {
  EXPECT_TRUE(ends_with(run.out, not_found(file_name))) << name << " printed:\n" << run.out;
  EXPECT_EQ(run.out.find("threshold="), std::string::npos) << name;
  EXPECT_EQ(run.err, "") << name;
  EXPECT_EQ(run.exit_status, 1) << name;
  EXPECT_FALSE(file_exists(folder.file("filtered.tif"))) << name;
}

class CutFile : public testing::TestWithParam<EncodedFormat> {};

TEST_P(CutFile, IsRefusedAsDamagedWhereverItIsCut) {
  const std::string whole = encode_picture(small_page(), GetParam().format, GetParam().flags);
  ASSERT_GT(whole.size(), 200u);
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  write_file(folder.file(name), whole);
  const ToolRun whole_run = run_tool({name}, folder.path());
  ASSERT_EQ(whole_run.exit_status, 0) << whole_run.out;
  ASSERT_EQ(std::remove(folder.file("filtered.tif").c_str()), 0);

  for (std::size_t keep : {std::size_t(8), std::size_t(40), whole.size() / 4, whole.size() / 2,
                           whole.size() * 9 / 10, whole.size() - GetParam().optional_tail - 8}) {
    write_file(folder.file(name), whole.substr(0, keep));
    expect_refused_as_damaged(run_tool({name}, folder.path()), folder, name,
                              name + " cut to " + std::to_string(keep));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CutFile, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<EncodedFormat>& info) {
                           return test_name_of(info.param.file_name);
                         });

// Header patches that make a small file claim a huge picture.
void put_little_32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (8 * i));
}
void put_big_16(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = char(value >> 8);
  bytes[at + 1] = char(value);
}
void put_little_16(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = char(value);
  bytes[at + 1] = char(value >> 8);
}

std::string lying_png(std::uint32_t width, std::uint32_t height) {
  std::string bytes = encode_picture(small_page(), FIF_PNG);
  for (int i = 0; i < 4; ++i) {
    bytes[16 + i] = char(width >> (24 - 8 * i));
    bytes[20 + i] = char(height >> (24 - 8 * i));
  }
  const std::uint32_t crc = crc32_of(bytes.substr(12, 17));
  for (int i = 0; i < 4; ++i) bytes[29 + i] = char(crc >> (24 - 8 * i));
  return bytes;
}

std::string lying_bmp(std::uint32_t width, std::uint32_t height) {
  std::string bytes = encode_picture(small_page(), FIF_BMP);
  put_little_32(bytes, 18, width);
  put_little_32(bytes, 22, height);
  return bytes;
}

std::string lying_tiff(std::uint32_t width, std::uint32_t height) {
  std::string bytes = encode_picture(small_page(), FIF_TIFF);
  std::uint32_t directory = 0;
  std::memcpy(&directory, &bytes[4], 4);  // FreeImage writes little-endian TIFF here
  const unsigned entries = std::uint8_t(bytes[directory]) | std::uint8_t(bytes[directory + 1]) << 8;
  for (unsigned i = 0; i < entries; ++i) {
    const std::size_t entry = directory + 2 + 12 * i;
    const unsigned tag = std::uint8_t(bytes[entry]) | std::uint8_t(bytes[entry + 1]) << 8;
    if (tag != 256 && tag != 257 && tag != 278) continue;  // width, length, rows per strip
    put_little_16(bytes, entry + 2, 4);                    // LONG
    put_little_32(bytes, entry + 4, 1);
    put_little_32(bytes, entry + 8, tag == 256 ? width : height);
  }
  return bytes;
}

std::string lying_jpeg(std::uint32_t width, std::uint32_t height) {
  std::string bytes = encode_picture(small_page(), FIF_JPEG);
  const std::size_t frame = bytes.find("\xFF\xC0");
  put_big_16(bytes, frame + 5, height);
  put_big_16(bytes, frame + 7, width);
  return bytes;
}

std::string lying_gif(std::uint32_t width, std::uint32_t height) {
  std::string bytes = encode_picture(small_page(), FIF_GIF);
  put_little_16(bytes, 6, width);
  put_little_16(bytes, 8, height);
  std::size_t at = 13 + ((bytes[10] & 0x80) ? 3u << ((bytes[10] & 7) + 1) : 0);
  while (bytes[at] == 0x21) {  // skip extensions to the image descriptor
    at += 2;
    while (bytes[at] != 0) at += 1 + std::uint8_t(bytes[at]);
    ++at;
  }
  put_little_16(bytes, at + 5, width);
  put_little_16(bytes, at + 7, height);
  return bytes;
}

std::string lying_pgm(std::uint32_t width, std::uint32_t height) {
  return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" +
         std::string(1000, '\x80');
}

struct LyingCase {
  const char* file_name;
  std::string (*make)(std::uint32_t width, std::uint32_t height);
  std::uint32_t width, height;
};
void PrintTo(const LyingCase& lie, std::ostream* out) { *out << lie.file_name; }

class LyingHeader : public testing::TestWithParam<LyingCase> {};

TEST_P(LyingHeader, IsRefusedAsDamagedWithoutAllocatingThePicture) {
  ScratchFolder folder;
  const std::string name = GetParam().file_name;
  write_file(folder.file(name), GetParam().make(GetParam().width, GetParam().height));
  const ToolRun run = run_tool({name}, folder.path());
  expect_refused_as_damaged(run, folder, name, name);
  EXPECT_LT(run.peak_memory_kib, kSmallPeakMemoryKib) << name;
}

INSTANTIATE_TEST_SUITE_P(Formats, LyingHeader,
                         testing::Values(LyingCase{"claims.pgm", lying_pgm, 20000, 20000},
                                         LyingCase{"claims.png", lying_png, 100000, 100000},
                                         LyingCase{"claims.bmp", lying_bmp, 30000, 30000},
                                         LyingCase{"claims.tif", lying_tiff, 60000, 60000},
                                         LyingCase{"claims.jpg", lying_jpeg, 60000, 60000},
                                         LyingCase{"claims.gif", lying_gif, 60000, 60000}),
                         [](const testing::TestParamInfo<LyingCase>& info) {
                           return test_name_of(info.param.file_name);
                         });

TEST(TooLargeImage, IsRefusedBeforeDecodingWithOneLine) {
  // A PNG of 60000 x 60000 pixels: 450 MB of rows at a bit a pixel, which 440 KB can hold at
  // deflate's ratio (the bytes past its end count as the file's), so only memory stands in the way
  // of its 3.6 GB bitmap; the run gets 2 GiB of address space, which a sanitized build cannot
  // start in.
#ifdef BILEVELIZE_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
  const std::string bytes = lying_png(60000, 60000) + std::string(440 * 1024, '\0');
  ScratchFolder folder;
  write_file(folder.file("huge.png"), bytes);
  ToolRunOptions options;
  options.memory_limit = 2L << 30;
  const ToolRun run = run_tool({"huge.png"}, folder.path(), options);
  EXPECT_EQ(run.out, "Image \"huge.png\" is too large for this machine's memory.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_LT(run.peak_memory_kib, kSmallPeakMemoryKib);
}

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
  std::remove(folder.file("filtered.tif").c_str());
}

// One random change of the kinds that damage files in practice.
std::string mutated(const std::string& whole, std::mt19937& random) {
  std::string bytes = whole;
  const auto anywhere = [&] { return std::size_t(random() % bytes.size()); };
  switch (random() % 6) {
    case 0:  // a few flipped bits
      for (int i = 0, n = 1 + random() % 4; i < n; ++i)
        bytes[anywhere()] ^= char(1 << random() % 8);
      break;
    case 1:  // bytes set to extremes, as in length and size fields
      for (int i = 0, n = 1 + random() % 3; i < n; ++i)
        bytes[anywhere()] = random() % 2 ? '\xFF' : '\0';
      break;
    case 2:  // cut short
      bytes.resize(anywhere());
      break;
    case 3:  // a run of garbage written over the middle
      for (std::size_t at = anywhere(), n = 1 + random() % 64; n-- && at < bytes.size(); ++at)
        bytes[at] = char(random());
      break;
    case 4: {  // a piece repeated
      const std::size_t at = anywhere(),
                        n = std::min<std::size_t>(1 + random() % 100, bytes.size() - at);
      bytes.insert(at, bytes.substr(at, n));
      break;
    }
    default:  // a piece lost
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

// Every file in tests/regressions/ with the last line its row in the folder's README says the tool
// must print: "not-found", or a text in backticks.
struct RegressionCase {
  std::string file;
  std::string must_print;
};
void PrintTo(const RegressionCase& regression, std::ostream* out) { *out << regression.file; }

const std::string kRegressions = std::string(BILEVELIZE_SOURCE_DIR) + "/tests/regressions";

std::vector<RegressionCase> regression_table() {
  std::vector<RegressionCase> table;
  std::istringstream readme(read_file(kRegressions + "/README.md"));
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    for (std::size_t at = 1, end; (end = line.find(" | ", at)) != std::string::npos; at = end + 3)
      cells.push_back(line.substr(at, end - at));
    if (cells.size() < 4) continue;
    const auto unquoted = [](std::string cell) {
      while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
      return cell.size() >= 2 && cell.front() == '`' ? cell.substr(1, cell.find('`', 1) - 1) : cell;
    };
    table.push_back({unquoted(cells[0]), unquoted(cells[3])});
  }
  return table;
}

class RegressionFile : public testing::TestWithParam<RegressionCase> {};

TEST_P(RegressionFile, EndsWithItsLineCleanlyAndCheaply) {
  const RegressionCase& regression = GetParam();
  ScratchFolder folder;
  write_file(folder.file(regression.file), read_file(kRegressions + "/" + regression.file));
  const std::string earlier_output = "the output of an earlier run";
  write_file(folder.file("filtered.tif"), earlier_output);
  const ToolRun run = run_tool({regression.file}, folder.path());
  const bool refused_as_damaged = regression.must_print.rfind("not-found", 0) == 0;
  const std::string last_line =
      refused_as_damaged ? not_found(regression.file) : regression.must_print + "\n";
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
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(folder.entries(), entries);  // and no temporary file left behind
    EXPECT_LT(run.peak_memory_kib, kSmallPeakMemoryKib);
  }
}

INSTANTIATE_TEST_SUITE_P(Regressions, RegressionFile, testing::ValuesIn(regression_table()),
                         [](const testing::TestParamInfo<RegressionCase>& info) {
                           return test_name_of(info.param.file.c_str());
                         });

TEST(Regressions, EveryFileHasItsRowInTheTable) {
  std::vector<std::string> rows;
  for (const RegressionCase& regression : regression_table()) rows.push_back(regression.file);
  DIR* folder = opendir(kRegressions.c_str());
  ASSERT_NE(folder, nullptr);
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name[0] == '.' || name == "README.md") continue;
    EXPECT_NE(std::find(rows.begin(), rows.end(), name), rows.end()) << name << " has no row";
  }
  closedir(folder);
}

}  // namespace
