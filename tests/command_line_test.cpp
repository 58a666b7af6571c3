// The tool end to end, run in a scratch folder: its texts, exit status and the file it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <thread>

#include "tests/support.h"

namespace {

// The same text answers both a wrong argument count and a request for help. Only the exit status
// tells them apart: 2 for a wrong count, 0 for help.
const char* const kUsage = "Usage : bilevelize <input_file>\n";
const char* const kUnsupported = "Unsupported color mode.\n";

// The tests expect this text for more than a missing path: also for a folder, FIFO or device, and
// for a picture whose decoding fails.
std::string not_found(const std::string& path) { return "File \"" + path + "\" not found.\n"; }

// A page-like test picture: a dark stroke pattern on an uneven light background, with noise.
GreyPicture page_picture(unsigned width, unsigned height) {
  // The seed depends on the size alone, so two calls with one size give the same picture, and a
  // failure can be repeated.
  std::mt19937 random(width * 31 + height);
  return make_picture(width, height, [&](unsigned x, unsigned y) {
    // Strokes come out at 30 to 50 and background at 140 to 219 once the noise of -10 to 10 is
    // added, so the two never overlap and the clamp has nothing to cut. The background brightens
    // from left to right: at width 61, column 30 has base 150 + 60 * 30 / 61 = 179.
    const bool stroke = (x / 3 + y / 5) % 7 == 0 || (x * y) % 23 == 1;
    const int base = stroke ? 40 : 150 + int(60 * x / width);
    return std::uint8_t(std::clamp(base + int(random() % 21) - 10, 0, 255));
  });
}

// Unit 3 is TIFF's centimetre and 2 its inch, so 300 dots an inch give 300 / 0.0254 = 11811 a
// metre. With no absolute unit the result is 0, which fails a comparison with a real resolution.
double dots_per_metre(float resolution, std::uint16_t unit) {
  return unit == 3 ? resolution * 100.0 : unit == 2 ? resolution / 0.0254 : 0.0;
}

class CommandLine : public testing::Test {
 protected:
  // The tool runs inside the scratch folder, so tests pass bare file names and look for
  // filtered.tif there. GoogleTest makes a new fixture for each test, so no test sees another's
  // files, but several runs within one test share the folder.
  ToolRun run(const std::vector<std::string>& arguments, const ToolRunOptions& options = {}) {
    return run_tool(arguments, folder_.path(), options);
  }
  // Saves an image made by `make` (the caller's bitmap, unloaded here) into the folder.
  void save_bitmap(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const std::string& name) {
    // An ASSERT in a helper returns from the helper only: the calling test goes on, already marked
    // as failed.
    ASSERT_NE(bitmap, nullptr);
    ASSERT_TRUE(FreeImage_Save(format, bitmap, folder_.file(name).c_str(), 0)) << name;
    FreeImage_Unload(bitmap);
  }
  ScratchFolder folder_;
};

TEST_F(CommandLine, WrongArgumentCountPrintsUsageAndCreatesNothing) {
  // A lone "--" ends the options and leaves no path, so it counts as too few arguments. "--help"
  // and "--version" are questions only when they stand alone; with a second argument they get the
  // usage text and status 2.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"a.png", "b.png"},
        std::vector<std::string>{"--"}, std::vector<std::string>{"--", "a.png", "b.png"},
        std::vector<std::string>{"--help", "a.png"}, std::vector<std::string>{"--version", "--"}}) {
    const ToolRun result = run(arguments);
    EXPECT_EQ(result.out, kUsage) << testing::PrintToString(arguments);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_TRUE(folder_.entries().empty());
  }
}

TEST_F(CommandLine, HelpAndVersionAnswerTheQuestionAndCreateNothing) {
  struct Case {
    const char* argument;
    std::string printed;
  };
  // BILEVELIZE_VERSION has to be a string literal macro, because it is joined to its neighbours at
  // compile time.
  for (const Case& c : {Case{"--help", kUsage}, Case{"-h", kUsage},
                        Case{"--version", "bilevelize " BILEVELIZE_VERSION "\n"}}) {
    const ToolRun result = run({c.argument});
    EXPECT_EQ(result.out, c.printed) << c.argument;
    EXPECT_EQ(result.err, "") << c.argument;
    EXPECT_EQ(result.exit_status, 0) << c.argument;
    EXPECT_TRUE(folder_.entries().empty()) << c.argument;
  }
}

TEST_F(CommandLine, APathThatLooksLikeAnOptionIsReachedAfterDoubleDashOrAsIs) {
  const GreyPicture picture = page_picture(20, 10);
  const std::string line = "threshold=" + std::to_string(reference_threshold(picture)) + "\n";
  // These are real pictures under awkward names, so a run that takes the name for a path prints a
  // threshold, while one that takes it for an option prints something else.
  for (const char* name : {"--help", "-x.png", "--"})
    ASSERT_TRUE(save_picture(picture, FIF_PNG, folder_.file(name))) << name;
  // Only a first "--" ends the options: in the last case the second one is the path. "./--help"
  // does not begin with a dash, and "-x.png" is no known option, so both are taken as paths
  // without a separator.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--", "page.png"}, std::vector<std::string>{"--", "--help"},
        std::vector<std::string>{"./--help"}, std::vector<std::string>{"-x.png"},
        std::vector<std::string>{"--", "-x.png"}, std::vector<std::string>{"--", "--"}}) {
    if (arguments.back() == "page.png") {
      ASSERT_TRUE(save_picture(picture, FIF_PNG, folder_.file("page.png")));
    }
    const ToolRun result = run(arguments);
    EXPECT_EQ(result.out, line) << testing::PrintToString(arguments);
    EXPECT_EQ(result.exit_status, 0) << testing::PrintToString(arguments);
    EXPECT_TRUE(file_exists(folder_.file("filtered.tif"))) << testing::PrintToString(arguments);
    // Without this removal, the existence check of the next round could pass on the file left by
    // this one.
    std::remove(folder_.file("filtered.tif").c_str());
  }
}

TEST_F(CommandLine, FilesThatCannotBeReadAsImagesAreNamedInOneLine) {
  write_file(folder_.file("notes.txt"), "just some words, not a picture\n");
  write_file(folder_.file("noextension"), "still not a picture");
  write_file(folder_.file("empty.bin"), "");
  ASSERT_EQ(mkdir(folder_.file("folder.png").c_str(), 0755), 0);
  // A FIFO would block the open, a device never ends: only regular files are read.
  ASSERT_EQ(mkfifo(folder_.file("fifo.png").c_str(), 0644), 0);
  // The link itself is harmless to open; it is the kind of its target that must be judged. Two
  // extensions are tried, so that the refusal does not hang on the format that a name suggests.
  ASSERT_EQ(symlink("/dev/zero", folder_.file("zero.pct").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", folder_.file("zero.png").c_str()), 0);
  struct Case {
    std::string path, printed;
  };
  // Two answers are told apart here: a path that gives no regular file is "not found", while a
  // regular file whose content is no known picture, even an empty one, is "not in a supported
  // image format". Both end with status 1 and leave no output.
  for (const Case& c : std::vector<Case>{
           {"missing.png", not_found("missing.png")},
           {"missing", not_found("missing")},
           {"no/such/folder/x.bmp", not_found("no/such/folder/x.bmp")},
           {"folder.png", not_found("folder.png")},
           {"fifo.png", not_found("fifo.png")},
           {"zero.pct", not_found("zero.pct")},
           {"zero.png", not_found("zero.png")},
           {"notes.txt", "File \"notes.txt\" is not in a supported image format.\n"},
           {"noextension", "File \"noextension\" is not in a supported image format.\n"},
           {"empty.bin", "File \"empty.bin\" is not in a supported image format.\n"},
       }) {
    const ToolRun result = run({c.path});
    EXPECT_EQ(result.out, c.printed) << c.path;
    EXPECT_EQ(result.err, "") << c.path;
    EXPECT_EQ(result.exit_status, 1) << c.path;
    EXPECT_FALSE(file_exists(folder_.file("filtered.tif"))) << c.path;
  }
}

TEST_F(CommandLine, RefusesEverythingButEightBitBitmapsAndKeepsTheOldOutput) {
  save_bitmap(FreeImage_Allocate(5, 4, 24), FIF_PNG, "colour.png");
  save_bitmap(FreeImage_Allocate(5, 4, 24), FIF_TIFF, "colour.tif");
  save_bitmap(FreeImage_Allocate(5, 4, 1), FIF_BMP, "one-bit.bmp");
  save_bitmap(FreeImage_Allocate(5, 4, 4), FIF_BMP, "four-bit.bmp");
  save_bitmap(FreeImage_AllocateT(FIT_UINT16, 5, 4), FIF_PNG, "grey16.png");
  save_bitmap(FreeImage_AllocateT(FIT_UINT16, 5, 4), FIF_TIFF, "grey16.tif");
  // This is not a TIFF on purpose: any rewrite of the output, even with a valid picture, would
  // show in the comparison after each refusal.
  write_file(folder_.file("filtered.tif"), "previous output");
  for (const char* name :
       {"colour.png", "colour.tif", "one-bit.bmp", "four-bit.bmp", "grey16.png", "grey16.tif"}) {
    const ToolRun result = run({name});
    EXPECT_EQ(result.out, kUnsupported) << name;
    EXPECT_EQ(result.err, "") << name;
    EXPECT_EQ(result.exit_status, 1) << name;
    EXPECT_EQ(read_file(folder_.file("filtered.tif")), "previous output") << name;
  }
}

// An interlaced GIF of `width` x `height` whose global colour table has 2^`bits` greys, every
// pixel a literal code, with clear codes often enough that codes never grow.
std::string interlaced_gif(unsigned width, unsigned height, unsigned bits) {
  std::string bytes = "GIF89a";
  const auto put16 = [&](unsigned value) { bytes += {char(value), char(value >> 8)}; };
  put16(width), put16(height);
  // The top bit announces a global colour table and the low three bits hold its size less one: for
  // 4 bits the byte is 0x83, a table of 2^(3+1) = 16 colours.
  bytes += {char(0x80 | (bits - 1)), '\0', '\0'};
  const unsigned colours = 1u << bits;
  // The greys are spread evenly from 0 to 255: 1 bit gives 0 and 255, 4 bits give steps of 17.
  for (unsigned i = 0; i < colours; ++i) bytes += std::string(3, char(i * 255 / (colours - 1)));
  bytes += '\x2C';
  put16(0), put16(0), put16(width), put16(height);
  // GIF allows no minimum code size below 2, even for two colours. With 1 bit, clear is therefore
  // 4, the end code 5, and codes take 3 bits.
  const unsigned minimum = std::max(bits, 2u), clear = 1u << minimum, code_bits = minimum + 1;
  bytes += {'\x40', char(minimum)};
  std::vector<unsigned> codes;
  // Rows are stored in GIF's four interlace passes, each with its own first row and step. A
  // picture of 4 rows is stored as 0, 2, 1, 3; its second pass, which starts at row 4, is empty.
  const unsigned first[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (unsigned pass = 0; pass < 4; ++pass) {
    for (unsigned y = first[pass]; y < height; y += step[pass]) {
      for (unsigned x = 0; x < width; ++x) {
        // The size counts the clear codes too, so each group is one clear and at most clear - 2
        // pixels. For clear = 4 that is two pixels, which define one table entry, 6; the table
        // never reaches the size at which a decoder would move to 4-bit codes.
        if (codes.size() % (clear - 1) == 0) codes.push_back(clear);
        codes.push_back((x + y) % colours);
      }
    }
  }
  codes.push_back(clear + 1);
  std::string data;
  std::uint32_t pending = 0;
  unsigned count = 0;
  // Codes are packed from the low bit up. At most 7 bits wait between codes and a code here has at
  // most 9, so 32 bits are ample. The bits left at the end go out as one last byte padded with
  // zeros.
  for (unsigned code : codes) {
    pending |= code << count;
    for (count += code_bits; count >= 8; count -= 8, pending >>= 8) data += char(pending);
  }
  if (count > 0) data += char(pending);
  // GIF data travels in blocks of at most 255 bytes, each after its length byte. The zero byte
  // added on return is the empty block that ends the data, and the semicolon ends the file.
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    bytes += char(block.size()) + block;
  }
  return bytes + '\0' + ';';
}

// An uncompressed PCX (encoding 0) of `width` x `height` with `planes` planes of `bits` bits.
std::string uncompressed_pcx(unsigned width, unsigned height, unsigned bits, unsigned planes) {
  std::string bytes(128, '\0');
  // Each plane's row is rounded up to whole bytes, then to an even count: 16 pixels of 1 bit take
  // 2 bytes, and 17 would take 3, stored as 4.
  const unsigned line_bytes = ((width * bits + 7) / 8 + 1) / 2 * 2;
  bytes[0] = '\x0A', bytes[1] = 5, bytes[2] = 0, bytes[3] = char(bits);
  // PCX stores the last column and row, not the size, hence the - 1; the first ones stay 0 from
  // the blank header.
  put_little_16(bytes, 8, width - 1), put_little_16(bytes, 10, height - 1);
  put_little_16(bytes, 12, 72), put_little_16(bytes, 14, 72);
  bytes[65] = char(planes);
  put_little_16(bytes, 66, line_bytes);
  put_little_16(bytes, 68, 1);
  for (unsigned i = 0; i < height * planes * line_bytes; ++i) bytes += char(i * 37);
  return bytes;
}

TEST_F(CommandLine, AFileWhoseHeaderShowsAnotherKindIsRefusedAsThatThoughItsDecoderMisreadsIt) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string printed;
  };
  // The header's kind decides first: a file that is not 8-bit with one sample a pixel gets the
  // "unsupported" text, even in a layout that the library misreads. Only files that would pass
  // that test are reported as "not found" for their layout.
  for (const Case& c : {
           Case{"colour-uncompressed.pcx", uncompressed_pcx(16, 4, 8, 3), kUnsupported},
           Case{"one-bit-uncompressed.pcx", uncompressed_pcx(16, 4, 1, 1), kUnsupported},
           Case{"one-bit-interlaced-2-rows.gif", interlaced_gif(16, 2, 1), kUnsupported},
           Case{"four-bit-interlaced-4-rows.gif", interlaced_gif(16, 4, 4), kUnsupported},
           // Of the kind that passes the gate, still refused as the library misreads them.
           Case{"grey-uncompressed.pcx", uncompressed_pcx(16, 4, 8, 1),
                not_found("grey-uncompressed.pcx")},
           Case{"grey-interlaced-3-rows.gif", interlaced_gif(16, 3, 8),
                not_found("grey-interlaced-3-rows.gif")},
       }) {
    write_file(folder_.file(c.name), c.bytes);
    const ToolRun result = run({c.name});
    EXPECT_EQ(result.out, c.printed) << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_FALSE(file_exists(folder_.file("filtered.tif"))) << c.name;
  }
}

struct FormatCase {
  const char* name;
  FREE_IMAGE_FORMAT format;
  int flags;
  // False for the PGM formats, which have no field for a resolution; the output's resolution is
  // then not checked.
  bool keeps_resolution;
};
void PrintTo(const FormatCase& format, std::ostream* out) { *out << format.name; }

// The fixture already brings testing::Test through CommandLine, so only the parameter interface is
// added; TestWithParam would bring in a second testing::Test.
class ThresholdsAndWrites : public CommandLine, public testing::WithParamInterface<FormatCase> {};

TEST_P(ThresholdsAndWrites, TheOutputMatchesTheSourcePixelForPixel) {
  const FormatCase& format = GetParam();
  // Neither side is a multiple of 8. A 61-pixel row fills 7 bytes and 5 bits of the bilevel
  // output, so errors in the last partial byte or in row padding show up.
  const GreyPicture picture = page_picture(61, 37);
  FIBITMAP* source = bitmap_of(picture);
  // 11811 and 5906 dots a metre are 300 and 150 dots an inch. They differ so that swapped axes
  // would be noticed.
  FreeImage_SetDotsPerMeterX(source, 11811);
  FreeImage_SetDotsPerMeterY(source, 5906);
  ASSERT_TRUE(
      FreeImage_Save(format.format, source, folder_.file(format.name).c_str(), format.flags));
  FreeImage_Unload(source);

  const ToolRun result = run({format.name});
  const int threshold = reference_threshold(picture);
  EXPECT_EQ(result.out, "threshold=" + std::to_string(threshold) + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  std::vector<std::string> expected_entries = {format.name, "filtered.tif"};
  std::sort(expected_entries.begin(), expected_entries.end());
  EXPECT_EQ(folder_.entries(), expected_entries);

  const BilevelPicture output = read_bilevel_tiff(folder_.file("filtered.tif"));
  ASSERT_TRUE(output.readable);
  EXPECT_EQ(output.bits_per_sample, 1);
  ASSERT_EQ(output.width, picture.width);
  ASSERT_EQ(output.height, picture.height);
  for (unsigned y = 0; y < picture.height; ++y) {
    for (unsigned x = 0; x < picture.width; ++x) {
      // The comparison is strict: a pixel equal to the threshold must be black. An ASSERT stops at
      // the first wrong pixel instead of reporting thousands.
      ASSERT_EQ(output.white[std::size_t(y) * picture.width + x], picture.at(x, y) > threshold)
          << "pixel " << x << "," << y;
    }
  }
  if (format.keeps_resolution) {
    // The tolerance of 1.5 dots a metre, about 0.04 dots an inch, leaves room for rounding between
    // units but not for an error of one whole dot an inch.
    EXPECT_NEAR(dots_per_metre(output.x_resolution, output.resolution_unit), 11811, 1.5);
    EXPECT_NEAR(dots_per_metre(output.y_resolution, output.resolution_unit), 5906, 1.5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ThresholdsAndWrites,
    testing::Values(FormatCase{"page.png", FIF_PNG, 0, true},
                    FormatCase{"page.tif", FIF_TIFF, 0, true},
                    FormatCase{"page-packbits.tif", FIF_TIFF, TIFF_PACKBITS, true},
                    FormatCase{"page.bmp", FIF_BMP, 0, true},
                    FormatCase{"page.pgm", FIF_PGMRAW, 0, false},
                    FormatCase{"page-text.pgm", FIF_PGM, PNM_SAVE_ASCII, false}),
    [](const testing::TestParamInfo<FormatCase>& info) {
      std::string name = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in test names, so
      // "page-packbits.tif" becomes "page_packbits_tif". The cast is needed because isalnum is
      // undefined for negative values.
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// An A4 page at 300 dpi: its TIFF holds over a thousand strips, each read after a seek, and none of
// those reads and seeks may be taken for a decoder looping at the end of the file.
TEST_F(CommandLine, APageOfManyStripsAndChunksIsReadWhole) {
  const GreyPicture picture = page_picture(2480, 3508);
  const int threshold = reference_threshold(picture);
  for (const FormatCase& format : {FormatCase{"a4.tif", FIF_TIFF, TIFF_NONE, true},
                                   FormatCase{"a4-lzw.tif", FIF_TIFF, TIFF_LZW, true},
                                   FormatCase{"a4.png", FIF_PNG, 0, true}}) {
    ASSERT_TRUE(save_picture(picture, format.format, folder_.file(format.name), format.flags));
    const ToolRun result = run({format.name});
    EXPECT_EQ(result.out, "threshold=" + std::to_string(threshold) + "\n") << format.name;
    EXPECT_EQ(result.exit_status, 0) << format.name;
  }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character further, so overlapping matches count too: "aa" occurs twice
  // in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST_F(CommandLine, ShowsEachLibraryDiagnosticOnceThoughTheHeaderIsReadTwice) {
  // A TIFF whose first two directory entries are swapped: libtiff warns, and still decodes it.
  std::string tiff = encode_picture(page_picture(20, 10), FIF_TIFF);
  std::uint32_t directory = 0;
  std::memcpy(&directory, &tiff[4], 4);
  // A TIFF directory starts with a 2-byte entry count, then entries of 12 bytes. Bytes 2 to 13 and
  // 14 to 25 are thus its first two entries, swapped whole so that each stays valid and only their
  // order is wrong.
  std::swap_ranges(tiff.begin() + directory + 2, tiff.begin() + directory + 14,
                   tiff.begin() + directory + 14);
  write_file(folder_.file("unsorted.tif"), tiff);
  const ToolRun decoded = run({"unsorted.tif"});
  EXPECT_EQ(decoded.exit_status, 0) << decoded.out;
  EXPECT_EQ(occurrences(decoded.out, "tags are not sorted in ascending order ***\n"), 1u)
      << decoded.out;

  // A PNG cut inside its pixel data: refused after the full decode, the error framed once.
  const std::string png = encode_picture(page_picture(40, 30), FIF_PNG);
  write_file(folder_.file("cut.png"), png.substr(0, png.size() / 2));
  const ToolRun refused = run({"cut.png"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(occurrences(refused.out, "*** PNG Format\n"), 1u) << refused.out;
  EXPECT_EQ(occurrences(refused.out, "File \"cut.png\" not found.\n"), 1u) << refused.out;
}

TEST_F(CommandLine, ReplacesAPreviousOutputAndGivesANewOneUsualPermissions) {
  ASSERT_TRUE(save_picture(page_picture(20, 10), FIF_PNG, folder_.file("page.png")));
  // The mask belongs to the whole process and is inherited by the tool. It is put back before any
  // ASSERT can leave the test, or later tests would run with it. A new file's usual 0666 less 027
  // gives the 0640 expected below.
  const mode_t old_mask = umask(027);
  ToolRun first = run({"page.png"});
  umask(old_mask);
  ASSERT_EQ(first.exit_status, 0);
  struct stat status;
  ASSERT_EQ(stat(folder_.file("filtered.tif").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  write_file(folder_.file("filtered.tif"), "stale");
  // A mode unlike the one a new file would get, so finding 0600 after the run shows that it was
  // taken from the replaced file.
  ASSERT_EQ(chmod(folder_.file("filtered.tif").c_str(), 0600), 0);
  const ToolRun second = run({"page.png"});
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(read_bilevel_tiff(folder_.file("filtered.tif")).width, 20u);
  ASSERT_EQ(stat(folder_.file("filtered.tif").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(folder_.entries(), (std::vector<std::string>{"filtered.tif", "page.png"}));
}

TEST_F(CommandLine, ANewOutputTakesNoSetIdOrStickyBitsFromTheOneItReplaces) {
  ASSERT_TRUE(save_picture(page_picture(20, 10), FIF_PNG, folder_.file("page.png")));
  write_file(folder_.file("filtered.tif"), "stale");
  // 07755 is set-user-ID, set-group-ID and sticky on top of 0755; only the plain permission bits
  // may pass to the new file.
  ASSERT_EQ(chmod(folder_.file("filtered.tif").c_str(), 07755), 0);
  const ToolRun result = run({"page.png"});
  ASSERT_EQ(result.exit_status, 0) << result.out;
  struct stat status;
  ASSERT_EQ(stat(folder_.file("filtered.tif").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(CommandLine, ControlBytesFromTheFileInALibraryMessageAreEscaped) {
  // An XPM colour name that would set the terminal's title and colour, printed back by the
  // library in its complaint about the name.
  write_file(folder_.file("title.xpm"),
             "/* XPM */\nstatic char *x[] = {\n\"2 1 1 1\",\n"
             "\"a c \033]0;owned\007\033[31mred\",\n\"aa\"\n};\n");
  const ToolRun result = run({"title.xpm"});
  EXPECT_EQ(result.exit_status, 1);
  for (char byte : result.out) {
    // Compared as unsigned, so that bytes from 0x80 up, negative where char is signed, are not
    // taken for control bytes.
    EXPECT_TRUE(byte == '\n' || (static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7f))
        << result.out;
  }
  // Each control byte must appear as a backslash and three octal digits, while the printable text
  // around it stays unchanged.
  EXPECT_NE(result.out.find("\\033]0;owned\\007\\033[31mred"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(result.out.size() - not_found("title.xpm").size()),
            not_found("title.xpm"));
}

// A state that a caller may leave the tool in, and what the run must then give.
struct CallerState {
  const char* name;
  // A plain function pointer, so the lambdas in the table below can capture nothing.
  void (*leave)();  // run in the tool's process before it starts
  bool line_seen;   // the threshold line reaches the captured standard output
  int exit_status;  // 1 exactly where the line was lost
};
void PrintTo(const CallerState& state, std::ostream* out) { *out << state.name; }

// Standard output as a pipe whose reader has gone, as under "| head -c0": a write raises SIGPIPE,
// which the tool gets at its default action, as from a shell.
void leave_broken_pipe() {
  int pipe_fds[2];
  // A failed setup ends the process at once, without running the test program's exit handlers.
  // Status 126 is neither 0 nor 1, so it cannot pass for a result that the table expects.
  if (pipe(pipe_fds) != 0) _exit(126);
  // Descriptor 1 becomes a second handle on the write end, so closing both originals leaves a pipe
  // that can be written but has no reader. The default action is set explicitly because an ignored
  // SIGPIPE would be inherited from whatever started the tests.
  dup2(pipe_fds[1], 1);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  signal(SIGPIPE, SIG_DFL);
}

void leave_full_device() {
  // Opening /dev/full succeeds and each write to it fails for lack of space, so the loss shows
  // only when the text is really written out.
  const int full = open("/dev/full", O_WRONLY);
  if (full < 0 || dup2(full, 1) < 0) _exit(126);
  close(full);
}

// With SIGCHLD ignored, the system discards the status of ended children, so a parent waiting for
// one gets an error instead. With a standard descriptor closed, the next file opened takes its
// number, and text meant for standard output could land in that file.
const CallerState kCallerStates[] = {
    // As daemons and some process managers leave it; the ignored action survives exec.
    {"SigchldIgnored", [] { signal(SIGCHLD, SIG_IGN); }, true, 0},
    {"StandardInputClosed", [] { close(0); }, true, 0},
    {"StandardErrorClosed", [] { close(2); }, true, 0},
    {"StandardOutputClosed", [] { close(1); }, false, 1},
    {"EveryStandardDescriptorClosed", [] { close(0), close(1), close(2); }, false, 1},
    {"StandardOutputOnAFullDevice", leave_full_device, false, 1},
    {"StandardOutputABrokenPipe", leave_broken_pipe, false, 1},
};

class LeftByTheCaller : public CommandLine, public testing::WithParamInterface<CallerState> {};

TEST_P(LeftByTheCaller, TheResultIsWrittenAndALostLineFailsTheRun) {
  const GreyPicture picture = page_picture(61, 37);
  ASSERT_TRUE(save_picture(picture, FIF_PNG, folder_.file("page.png")));
  ToolRunOptions options;
  options.caller_state = GetParam().leave;
  const ToolRun result = run({"page.png"}, options);
  const std::string line = "threshold=" + std::to_string(reference_threshold(picture)) + "\n";
  EXPECT_EQ(result.out, GetParam().line_seen ? line : "");
  EXPECT_EQ(result.err, "");
  // Under the broken pipe this means that the tool outlived SIGPIPE and reported the loss through
  // its exit status.
  EXPECT_EQ(result.end_signal, 0);
  EXPECT_EQ(result.exit_status, GetParam().exit_status);
  // Whatever became of the line, the result is saved whole.
  const BilevelPicture output = read_bilevel_tiff(folder_.file("filtered.tif"));
  ASSERT_TRUE(output.readable);
  EXPECT_EQ(pixels_unlike(output, picture, reference_threshold(picture)), 0u);
}

// The state names are used as test names unchanged, so a new row needs a unique name of letters
// and digits only.
INSTANTIATE_TEST_SUITE_P(States, LeftByTheCaller, testing::ValuesIn(kCallerStates),
                         [](const testing::TestParamInfo<CallerState>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CommandLine, AnAnswerThatCannotBeWrittenFailsTheRun) {
  for (const char* argument : {"--help", "--version"}) {
    ToolRunOptions options;
    options.caller_state = leave_full_device;
    EXPECT_EQ(run({argument}, options).exit_status, 1) << argument;
  }
}

// A 36-megapixel page, raw PGM: quick to write, long enough to decode and save that a signal can
// be sent while either runs.
void write_large_page(const std::string& path) {
  const unsigned width = 6000, height = 6000;
  std::string bytes = "P5 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  const std::size_t header = bytes.size();
  bytes.resize(header + std::size_t(width) * height);
  // Each pixel is its column times 7, modulo 256, XORed with its row modulo 61: column 100 of row
  // 70 gives 188 XOR 9 = 181. This is cheap to compute, yet neither rows nor columns are uniform.
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i)
    bytes[header + i] = char((i % width) * 7 % 256 ^ (i / width) % 61);
  write_file(path, bytes);
}

bool holds_temporary_output(const std::vector<std::string>& entries) {
  // Searching backwards from position 0 tests for the prefix alone. The finished "filtered.tif"
  // does not match, as it lacks the leading dot.
  return std::any_of(entries.begin(), entries.end(),
                     [](const std::string& name) { return name.rfind(".filtered.tif.", 0) == 0; });
}

// SIGKILL is absent because no process can catch it, so a tool ended that way could not remove its
// temporary file.
const int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

TEST_F(CommandLine, ASignalDuringTheSaveEndsTheToolAsItWouldAndLeavesNoTemporaryFile) {
  write_large_page(folder_.file("page.pgm"));
  for (int signal_number : kTerminationSignals) {
    StartedTool tool = start_tool({"page.pgm"}, folder_.path());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool signalled = false;
    // The temporary file's appearance is the sign that the save has begun. The loop also ends when
    // the tool does, or after 30 seconds, so a missed moment fails the test rather than hanging
    // it.
    while (!has_ended(tool.pid) && std::chrono::steady_clock::now() < give_up) {
      if (holds_temporary_output(folder_.entries())) {
        kill(tool.pid, signal_number);
        signalled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const ToolRun result = finish_tool(tool);
    // Checked only after the tool has been collected, so that a failure here leaves no process
    // running.
    ASSERT_TRUE(signalled) << "the save was never seen; signal " << signal_number;
    // The tool must die of the signal itself, not exit with a status, so that a calling shell sees
    // an interrupted command.
    EXPECT_EQ(result.end_signal, signal_number);
    EXPECT_EQ(result.err, "") << signal_number;
    EXPECT_FALSE(holds_temporary_output(folder_.entries())) << signal_number;
    std::remove(folder_.file("filtered.tif").c_str());  // in case the rename came first
  }
}

TEST_F(CommandLine, ATerminatedOrKilledToolLeavesNoDecodingChildBehind) {
  write_large_page(folder_.file("page.pgm"));
  // SIGKILL gives the tool no chance to clean up: the child's parent-death signal ends it.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    StartedTool tool = start_tool({"page.pgm"}, folder_.path());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<int> children;
    while (children.empty() && !has_ended(tool.pid) && std::chrono::steady_clock::now() < give_up) {
      children = children_of(tool.pid);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_FALSE(children.empty()) << "no decoding child was seen; signal " << signal_number;
    // Kept open: a child that outlived the tool would still print its threshold there.
    const int out_fd = open(tool.out_name.c_str(), O_RDONLY);
    kill(tool.pid, signal_number);
    const ToolRun result = finish_tool(tool);
    EXPECT_EQ(result.end_signal, signal_number);
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The child is the tool's, not this process's, so it cannot be waited for; its end can only be
    // polled, for up to 10 seconds.
    while (!has_ended(children.front()) && std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(has_ended(children.front())) << signal_number;
    kill(children.front(), SIGKILL);  // whatever happens, no stray process after the test
    EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(out_fd)), "") << signal_number;
    close(out_fd);
    EXPECT_FALSE(file_exists(folder_.file("filtered.tif"))) << signal_number;
  }
}

TEST_F(CommandLine, AFailedSaveLosesNothingAndLeavesNoTemporaryFile) {
  // Noise compresses badly, so the output is far larger than the file-size limit below.
  std::mt19937 random(5);
  const GreyPicture noise =
      make_picture(400, 400, [&](unsigned, unsigned) { return std::uint8_t(random()); });
  ASSERT_TRUE(save_picture(noise, FIF_BMP, folder_.file("noise.bmp")));
  const std::string threshold_line =
      "threshold=" + std::to_string(reference_threshold(noise)) + "\n";
  const std::string could_not_save = "Could not save \"filtered.tif\".\n";

  write_file(folder_.file("filtered.tif"), std::string(3000, 'x'));
  ToolRunOptions small_files;
  // The bilevel picture is 400 * 400 / 8 = 20000 bytes before compression, so the save hits this
  // limit partway. The old output, at 3000 bytes, lies under it.
  small_files.file_size_limit = 4096;
  ToolRun result = run({"noise.bmp"}, small_files);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "");
  // Only the start and end are compared, which leaves room for library messages about the failed
  // write in between.
  EXPECT_EQ(result.out.substr(0, threshold_line.size()), threshold_line);
  EXPECT_EQ(result.out.substr(result.out.size() - could_not_save.size()), could_not_save);
  EXPECT_EQ(read_file(folder_.file("filtered.tif")), std::string(3000, 'x'));
  EXPECT_EQ(folder_.entries(), (std::vector<std::string>{"filtered.tif", "noise.bmp"}));

  ASSERT_EQ(std::remove(folder_.file("filtered.tif").c_str()), 0);
  // A folder now holds the output's name. A file cannot be renamed over a folder, so this failure
  // comes at the last step, after the picture is written, and the whole printed text can be
  // compared exactly.
  ASSERT_EQ(mkdir(folder_.file("filtered.tif").c_str(), 0755), 0);
  write_file(folder_.file("filtered.tif/kept"), "kept");
  result = run({"noise.bmp"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, threshold_line + could_not_save);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(folder_.file("filtered.tif/kept")), "kept");
  EXPECT_EQ(folder_.entries(), (std::vector<std::string>{"filtered.tif", "noise.bmp"}));
}

}  // namespace
