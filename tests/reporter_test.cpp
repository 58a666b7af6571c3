// The library message reporter: its frame, and the TIFF codec's messages routed into it.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <ostream>
#include <string>

#include "tool/reporter.h"

namespace {

// Captures what the reporter writes to stdout and compares it byte for byte with the expected
// frame. The parameterised cases call the reporter directly with finished text, while the later
// tests install it and raise messages through libtiff and FreeImage, so they also cover the
// routing and formatting. Actions are plain function pointers, so the lambdas passed in can't
// capture anything.
std::string printed_by(void (*action)()) {
  testing::internal::CaptureStdout();
  action();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

struct FrameCase {
  const char* name;
  FREE_IMAGE_FORMAT format;
  const char* message;
  const char* printed;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name when a
// test fails.
void PrintTo(const FrameCase& frame, std::ostream* out) { *out << frame.name; }

class ReportLibraryMessage : public testing::TestWithParam<FrameCase> {};

TEST_P(ReportLibraryMessage, FramesTheMessageWithTheFormatName) {
  testing::internal::CaptureStdout();
  report_library_message(GetParam().format, GetParam().message);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().printed);
}

// Message text is data, not a format string, so its percent signs survive. Control bytes and
// delete become a backslash and three octal digits: a tab (9) prints as \011. Bytes 0x80 and 0xFF
// pass unchanged, and only the frame's own newlines stay raw.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReportLibraryMessage,
    testing::Values(
        FrameCase{"NamedFormat", FIF_PNG, "Read error", "\n*** PNG Format\nRead error ***\n"},
        FrameCase{"UnknownFormatIsNull", FIF_UNKNOWN, "odd", "\n*** (null) Format\nodd ***\n"},
        FrameCase{"PercentSignsVerbatim", FIF_TIFF, "50% of %s and %d",
                  "\n*** TIFF Format\n50% of %s and %d ***\n"},
        FrameCase{"EmptyMessage", FIF_BMP, "", "\n*** BMP Format\n ***\n"},
        // Bytes from the file can reach a message: none that a terminal obeys is printed raw.
        FrameCase{"TerminalEscapesAsOctal", FIF_XPM, "name \033]0;title\007\033[31mred",
                  "\n*** XPM Format\nname \\033]0;title\\007\\033[31mred ***\n"},
        FrameCase{"EveryControlByteAndDelete", FIF_PNG, "\001\t\r\037 ~\177\200\377",
                  "\n*** PNG Format\n\\001\\011\\015\\037 ~\\177\200\377 ***\n"},
        FrameCase{"NewlineInsideTheMessage", FIF_TIFF, "first\nsecond",
                  "\n*** TIFF Format\nfirst\\012second ***\n"}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(LibraryReporter, RoutesTiffCodecErrorsAndWarningsIntoTheFrame) {
  // Each test installs the reporter itself, so it can run alone or in any order.
  install_library_reporter();
  EXPECT_EQ(printed_by([] { TIFFError("TIFFReadDirectory", "Bad value %d for %s", 7, "tag"); }),
            "\n*** TIFF Format\nTIFFReadDirectory: Bad value 7 for tag ***\n");
  EXPECT_EQ(printed_by([] { TIFFWarning("TIFFFetchNormalTag", "ASCII value not NUL-terminated"); }),
            "\n*** TIFF Format\nTIFFFetchNormalTag: Warning, ASCII value not NUL-terminated ***\n");
}

TEST(LibraryReporter, DropsOnlyTheSpuriousUnknownTagLookups) {
  install_library_reporter();
  EXPECT_EQ(printed_by(
                [] { TIFFError("TIFFFieldWithTag", "Internal error, unknown tag 0x%x.", 0x829a); }),
            "");
  // The same module name with other text must still print, so a filter on the module alone would
  // fail here.
  EXPECT_EQ(printed_by([] { TIFFError("TIFFFieldWithTag", "Something else"); }),
            "\n*** TIFF Format\nTIFFFieldWithTag: Something else ***\n");
}

TEST(LibraryReporter, ReceivesFreeImageMessagesInTheOrderRaised) {
  install_library_reporter();
  EXPECT_EQ(printed_by([] {
              FreeImage_OutputMessageProc(FIF_JPEG, "first");
              std::printf("between\n");
              FreeImage_OutputMessageProc(FIF_GIF, "second %d", 2);
            }),
            "\n*** JPEG Format\nfirst ***\nbetween\n\n*** GIF Format\nsecond 2 ***\n");
}

}  // namespace
