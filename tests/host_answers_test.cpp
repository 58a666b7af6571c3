// What the folder command across hosts takes from a host: names that may travel, fields read
// within their bounds, and results and lines judged against the image before they count.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tool/answer_check.h"
#include "tool/host_wire.h"

namespace {

// A 1-bit page as the tool saves its results: black and white, with a resolution, through the
// library's TIFF writer; `pattern` 0 all white, 1 a checkerboard of single pixels, 2 noise.
std::string result_tiff(unsigned width, unsigned height, unsigned dots_per_meter, int pattern = 0) {
  FIBITMAP* page = FreeImage_Allocate(int(width), int(height), 1);
  RGBQUAD* palette = FreeImage_GetPalette(page);
  // A set bit is white and a clear bit black, so the loop below has only white pixels to write.
  palette[0] = {0, 0, 0, 0};
  palette[1] = {255, 255, 255, 0};
  // A fixed start makes the noise the same on every run, so a failing size can be reproduced.
  unsigned seed = 1;
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(page, int(y));
    for (unsigned x = 0; x < width; ++x) {
      seed = seed * 1103515245 + 12345;
      // Bit 16 is used because the lowest bit of this generator merely alternates from pixel to
      // pixel, which would give a regular pattern instead of noise. Pattern 0 falls through both
      // tests and leaves no pixel black; the checkerboard is black where x + y is even, so its
      // first pixel is black.
      const bool black = pattern == 1 ? (x + y) % 2 == 0 : pattern == 2 && (seed >> 16) % 2 == 0;
      // Relies on FreeImage_Allocate returning a bitmap cleared to 0, that is, all black. The
      // leftmost pixel is the highest bit: x = 10 sets 0x20 in row[1].
      if (!black) row[x / 8] |= BYTE(0x80 >> (x % 8));
    }
  }
  FreeImage_SetDotsPerMeterX(page, dots_per_meter);
  FreeImage_SetDotsPerMeterY(page, dots_per_meter);
  FIMEMORY* memory = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(FIF_TIFF, page, memory, 0);
  BYTE* bytes = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &bytes, &size);
  // The bytes belong to the memory stream, so they are copied before it is closed. The size is
  // passed because a TIFF holds zero bytes, at which a plain C string would end.
  std::string tiff(reinterpret_cast<const char*>(bytes), size);
  FreeImage_CloseMemory(memory);
  FreeImage_Unload(page);
  return tiff;
}

// A TIFF of `pages` pages of `bits` a pixel, 8 x 8 at 150 dots an inch, written with libtiff.
std::string tiff_of(int pages, int bits) {
  // An array, not a pointer to a literal, since mkstemp writes the name it chose over the X's.
  char path[] = "/tmp/host-answers-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  TIFF* tiff = TIFFOpen(path, "w");
  for (int page = 0; page < pages; ++page) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 8);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // 150 dots an inch is 5905.5 a metre, which rounds to the 5906 that the tests give as the
    // shape of these pages.
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 150.0f);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 150.0f);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8);
    // Eight bytes hold one row at 8 bits a pixel; at 1 bit libtiff takes only the first. A depth
    // above 8 would need a longer row.
    const std::vector<unsigned char> row(8, 0);
    for (int y = 0; y < 8; ++y) TIFFWriteScanline(tiff, const_cast<unsigned char*>(row.data()), y);
    // Ends the page and starts an empty one, which is why every tag is set anew inside the loop.
    TIFFWriteDirectory(tiff);
  }
  TIFFClose(tiff);
  std::FILE* file = std::fopen(path, "rb");
  std::string bytes;
  // An int, so that a byte of 0xFF stays distinct from EOF.
  for (int byte; (byte = std::fgetc(file)) != EOF;) bytes.push_back(char(byte));
  std::fclose(file);
  std::remove(path);
  return bytes;
}

ImageShape shape_of(unsigned width, unsigned height, unsigned dots_per_meter) {
  ImageShape shape;
  shape.width = width;
  shape.height = height;
  shape.dots_per_meter_x = shape.dots_per_meter_y = dots_per_meter;
  return shape;
}

// A stream over `text`, for the reader.
struct TextStream {
  // The stream reads the member's buffer, not the caller's string, so a temporary may be passed.
  // This needs `text` declared before `file`, as members are initialised in that order. The
  // terminating zero is outside the size given, so the stream ends with the text.
  explicit TextStream(const std::string& given)
      : text(given), file(fmemopen(&text[0], text.size(), "r")) {}
  ~TextStream() { std::fclose(file); }
  std::string text;
  std::FILE* file;
};

}  // namespace

TEST(HostWire, OnlyRelativeNamesWithoutDotPartsMayTravel) {
  struct Case {
    std::string name;
    bool may;
  };
  // Dots matter only when they make up a whole part between slashes: "..page.png" may travel,
  // "../page.png" may not. Empty parts, from a leading, doubled or trailing slash, are refused
  // too. The name with a zero byte is built with its length; without it the string would be "pa",
  // a name with nothing wrong.
  for (const Case& c : std::vector<Case>{{"page.png", true},
                                         {"scans/2024/page.png", true},
                                         {"..page.png", true},
                                         {"a page with spaces", true},
                                         {"", false},
                                         {"..", false},
                                         {".", false},
                                         {"../page.png", false},
                                         {"scans/../../page.png", false},
                                         {"scans/./page.png", false},
                                         {"/etc/passwd", false},
                                         {"scans//page.png", false},
                                         {"scans/", false},
                                         {std::string("pa\0ge", 5), false},
                                         {std::string(kLongestName + 1, 'a'), false}}) {
    EXPECT_EQ(is_relative_image_name(c.name), c.may) << c.name;
  }
}

TEST(HostWire, FieldsPastTheirBoundsOrOfOtherBytesAreRefusedWhereTheyGoWrong) {
  // All reads below share this one stream, each going on where the last stopped, so their order
  // matters. That the last field yields "toolo" also shows that the two refused numbers used up
  // "007 99 " between them.
  TextStream stream("abc-1 12 007 99 toolongfield x\n");
  WireReader reader(stream.file);
  std::string text;
  std::uint64_t value = 0;
  EXPECT_TRUE(reader.field(text, 8, kTokenBytes, ' '));
  EXPECT_EQ(text, "abc-1");
  EXPECT_TRUE(reader.number(value, 12, ' '));
  EXPECT_EQ(value, 12u);
  EXPECT_FALSE(reader.number(value, 1000, ' '));  // a leading zero
  EXPECT_FALSE(reader.number(value, 98, ' '));    // past its most
  EXPECT_FALSE(reader.field(text, 5, "abcdefghijklmnopqrstuvwxyz", ' '));
  EXPECT_EQ(text, "toolo");                       // stopped at the bound, the rest unread
  EXPECT_TRUE(reader.skip_past('\n'));
  EXPECT_TRUE(reader.at_end());
}

TEST(HostWire, BytesAndBase64AreTakenOnlyAtTheirStatedSizeAndThenANewline) {
  struct Case {
    std::string text;
    std::uint64_t size;
    bool base64, whole;
    std::string bytes;
  };
  // "QUJDRA==" is sound base64 but decodes to four bytes where three were stated. In "A\nB\n\n"
  // the first two newlines are among the four bytes counted, and only the third closes the data.
  for (const Case& c : std::vector<Case>{{"QUJD\n", 3, true, true, "ABC"},
                                         {"QUI=\n", 2, true, true, "AB"},
                                         {"QUJD\r\n", 3, true, false, ""},
                                         {"QUJDRA==\n", 3, true, false, ""},
                                         {"QU#D\n", 3, true, false, ""},
                                         {"QUJ", 3, true, false, ""},
                                         {"A\nB\n\n", 4, false, true, "A\nB\n"},
                                         {"AB", 3, false, false, ""},
                                         {"ABCD\n", 3, false, false, ""}}) {
    TextStream stream(c.text);
    WireReader reader(stream.file);
    std::string bytes;
    // Appends, since the data may arrive in several pieces.
    const auto take = [&](const std::string& piece) {
      bytes += piece;
      return true;
    };
    const bool whole = c.base64 ? reader.base64_then_newline(c.size, take)
                                : reader.bytes_then_newline(c.size, take);
    EXPECT_EQ(whole, c.whole) << c.text;
    // After a refusal the bytes aren't compared, as some may have been handed over before the
    // fault was met.
    if (c.whole) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(HostAnswers, ATiffCountsOnlyWhenItIsOnePageOfOneBitOfTheImagesSizeAndResolution) {
  const std::string own = result_tiff(300, 200, 5906);
  struct Case {
    std::string what, result;
    ImageShape shape;
    std::string problem;
  };
  for (const Case& c : std::vector<Case>{
           {"the tool's own", own, shape_of(300, 200, 5906), ""},
           {"another width", own, shape_of(301, 200, 5906),
            "a result of 300 x 200 pixels for an image of 301 x 200"},
           {"another height", own, shape_of(300, 199, 5906),
            "a result of 300 x 200 pixels for an image of 300 x 199"},
           {"another resolution", own, shape_of(300, 200, 11811),
            "a result whose resolution is not the image's"},
           {"not a TIFF", "NOT A TIFF AT ALL", shape_of(300, 200, 5906),
            "a result that is not a TIFF"},
           {"nothing", "", shape_of(300, 200, 5906), "a result that is not a TIFF"},
           {"cut in its pixels", own.substr(0, own.size() / 3), shape_of(300, 200, 5906),
            "a result that is not a TIFF"},
           {"two pages", tiff_of(2, 1), shape_of(8, 8, 5906), "a result of more than one page"},
           {"8 bits a pixel", tiff_of(1, 8), shape_of(8, 8, 5906),
            "a result that is not a 1-bit black-and-white TIFF"}}) {
    EXPECT_EQ(result_problem(c.result, c.shape), c.problem) << c.what;
  }
  // The counterpart of the last two cases: the same writer with one page of 1 bit is accepted, so
  // those refusals come from the page count and the depth alone.
  EXPECT_EQ(result_problem(tiff_of(1, 1), shape_of(8, 8, 5906)), "");
}

TEST(HostAnswers, NoResultOfTheToolIsLongerThanTheBoundOfItsImage) {
  // The worst pages for CCITT Group 4 (single pixels, noise) and a blank one, in sizes that
  // make the TIFF's own bytes count and not.
  for (const unsigned side : {1u, 7u, 64u, 1000u}) {
    // Each result must also pass the check itself, so the bound is measured on files that would
    // count.
    for (const int pattern : {0, 1, 2}) {
      const std::string result = result_tiff(side, side, 2835, pattern);
      EXPECT_EQ(result_problem(result, shape_of(side, side, 2835)), "") << side << " " << pattern;
      EXPECT_LE(result.size(), most_result_bytes(shape_of(side, side, 2835)))
          << side << " " << pattern;
    }
  }
}

TEST(HostAnswers, OnlyTheToolsOwnLinesCountAndARefusalOnlyWhereTheShapeLeavesOne) {
  struct Case {
    std::string line;
    bool saved, counts;
  };
  // A saved image takes a threshold from -1 to 254, written without leading zeros or trailing
  // bytes. A refusal must name the very image asked for, and neither kind of line counts in place
  // of the other.
  for (const Case& c : std::vector<Case>{
           {"threshold=0", true, true},
           {"threshold=254", true, true},
           {"threshold=-1", true, true},
           {"threshold=255", true, false},
           {"threshold=07", true, false},
           {"threshold=7 ", true, false},
           {"Saved.", true, false},
           {"File \"scans/page.png\" not found.", false, true},
           {"Image \"scans/page.png\" is too large for this machine's memory.", false, true},
           {"Not enough memory for the output image.", false, true},
           {"File \"other.png\" not found.", false, false},
           {"Unsupported color mode.", false, false},
           {"File \"scans/page.png\" is not in a supported image format.", false, false},
           {"threshold=7", false, false},
           {"File \"scans/page.png\" not found.", true, false}}) {
    EXPECT_EQ(is_tool_line(c.line, "scans/page.png", c.saved), c.counts)
        << c.line << (c.saved ? " (saved)" : " (refused)");
  }
}
