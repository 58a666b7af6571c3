// Helpers shared by the tests: grey images made through FreeImage, an independent TIFF reader,
// header patches, scratch folders, a way to run the built tool and judge its refusals, and the
// regression folder's table.
#ifndef BILEVELIZE_TESTS_SUPPORT_H
#define BILEVELIZE_TESTS_SUPPORT_H

#include <FreeImage.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// An 8-bit grey picture, rows from the top, as a viewer shows it.
struct GreyPicture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> pixels;  // width * height, row after row from the top
  std::uint8_t at(unsigned x, unsigned y) const { return pixels[std::size_t(y) * width + x]; }
};

GreyPicture make_picture(unsigned width, unsigned height,
                         const std::function<std::uint8_t(unsigned x, unsigned y)>& value);

// A small page-like picture (45 x 30) with enough structure that every encoder makes a
// non-trivial file.
GreyPicture small_page();

// A new 8-bit FreeImage bitmap with a grey palette holding `picture` (the caller unloads it).
FIBITMAP* bitmap_of(const GreyPicture& picture);

// Writes `picture` to `path` in `format` with FreeImage save `flags`. Returns false on failure.
bool save_picture(const GreyPicture& picture, FREE_IMAGE_FORMAT format, const std::string& path,
                  int flags = 0);

// A 1-bit picture decoded by libtiff without FreeImage: true where the pixel is white.
struct BilevelPicture {
  bool readable = false;
  unsigned width = 0;
  unsigned height = 0;
  std::uint16_t bits_per_sample = 0;
  float x_resolution = 0;
  float y_resolution = 0;
  std::uint16_t resolution_unit = 0;
  std::vector<bool> white;  // width * height, rows from the top
};
BilevelPicture read_bilevel_tiff(const std::string& path);

// Otsu's threshold of `picture`, its histogram counted the slow, obvious way.
int reference_threshold(const GreyPicture& picture);

// How many pixels of `result` differ from `picture` thresholded at `threshold` (white above it);
// every pixel when the sizes differ.
std::uint64_t pixels_unlike(const BilevelPicture& result, const GreyPicture& picture,
                            int threshold);

// The bytes of `picture` as FreeImage writes them in `format` with save `flags`.
std::string encode_picture(const GreyPicture& picture, FREE_IMAGE_FORMAT format, int flags = 0);

// The CRC-32 of PNG chunks and zlib.
std::uint32_t crc32_of(const std::string& bytes);

// Writes the low 16 or 32 bits of `value` into `bytes` at `at`, most significant byte first (big)
// or last (little). The bytes must be there already.
void put_big_16(std::string& bytes, std::size_t at, std::uint32_t value);
void put_big_32(std::string& bytes, std::size_t at, std::uint32_t value);
void put_little_16(std::string& bytes, std::size_t at, std::uint32_t value);
void put_little_32(std::string& bytes, std::size_t at, std::uint32_t value);

// `file_name` as a test name: every byte but a letter or a digit becomes '_'.
std::string test_name_of(const std::string& file_name);

// Whole-file helpers.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// A fresh empty folder that is removed with everything in it when the object goes away, also
// when a test fails. Only the process that made it removes it: a forked child that runs its
// destructors on the way out leaves it to its parent. Throws std::runtime_error when no folder
// can be made.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
  pid_t owner_;  // the process that made the folder
};

// A peak memory that a run refused before decoding stays well under. Sanitized builds map the
// sanitizers' own shadow memory too.
#ifdef BILEVELIZE_SANITIZED
constexpr long kSmallPeakMemoryKib = 1024 * 1024;
#else
constexpr long kSmallPeakMemoryKib = 64 * 1024;
#endif

// What one run of the tool did.
struct ToolRun {
  int exit_status = -1;  // -1 when it did not exit normally
  int end_signal = 0;    // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
  long peak_memory_kib = 0;  // the run's peak resident memory
};

struct ToolRunOptions {
  long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, or -1 for none
  long memory_limit = -1;     // RLIMIT_AS in bytes, or -1 for none
  unsigned time_limit_seconds = 60;
  // Run in the tool's process right before it starts, to leave it a caller's state (an ignored
  // signal, a closed or redirected descriptor); nullptr: none.
  void (*caller_state)() = nullptr;
};

// Runs the built bilevelize with `arguments` in `folder`, standard input empty.
ToolRun run_tool(const std::vector<std::string>& arguments, const std::string& folder,
                 const ToolRunOptions& options = {});

// A run of the tool started by start_tool, to be ended by finish_tool.
struct StartedTool {
  int pid = -1;
  std::string out_name, err_name;  // files that take its standard output and error
};

// Starts bilevelize as run_tool does, without waiting for it. `extra_fd`, when not -1, is left
// open in it (as if inherited from a shell), and `environment` is added to its environment.
StartedTool start_tool(const std::vector<std::string>& arguments, const std::string& folder,
                       const ToolRunOptions& options = {}, int extra_fd = -1,
                       const std::vector<std::string>& environment = {});

// Waits for `tool` to end and returns what it did.
ToolRun finish_tool(StartedTool& tool);

// The tool's line for a file it cannot read or takes for damaged: "File \"<path>\" not found.\n".
std::string not_found_line(const std::string& path);

// True when `text` ends with `end`.
bool ends_with(const std::string& text, const std::string& end);

// Expects `run` on `file_name` in `folder` to be refused as damaged: the not-found line last, no
// threshold, no output file, nothing on standard error, exit status 1. Failures name `what`
// (the file name when empty).
void expect_refused_as_damaged(const ToolRun& run, const ScratchFolder& folder,
                               const std::string& file_name, const std::string& what = "");

// One row of the tables in tests/regressions/README.md.
struct RegressionCase {
  std::string file;        // in tests/regressions/
  std::string must_print;  // "not-found...", or the text in backticks of the last line
  std::string in_process;  // "refused", "other kind", or "no": not loaded in the test process
};
void PrintTo(const RegressionCase& regression, std::ostream* out);

// The folder of regression files, and every row of its README's tables, in order.
std::string regressions_folder();
std::vector<RegressionCase> regression_table();

// The processes whose parent is `pid`, or none when it has ended.
std::vector<int> children_of(int pid);

// True once `pid` is no longer running: gone, or a zombie.
bool has_ended(int pid);

#endif  // BILEVELIZE_TESTS_SUPPORT_H
