/*
 * Makes the tests' input pictures and files, runs the tool as a separate process and gathers what
 * it left behind. Pictures are held as GreyPicture and pass through bitmap_of to be saved or
 * encoded by FreeImage, while results are decoded by libtiff and compared pixel by pixel. A run
 * has two halves: start_tool forks with both outputs sent to temporary files, and finish_tool
 * waits, reads those files and deletes them, so a started tool needs its finish_tool call. Many
 * helpers report failure through an empty or default result rather than an exception, which the
 * calling test has to tell apart.
 */
#include "tests/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "binarisation/binarisation.h"

// Calls `value` once per pixel, left to right and from the top row down. Callbacks that draw from
// a random generator, as small_page's does, depend on this order to give the same picture on each
// run.
GreyPicture make_picture(unsigned width, unsigned height,
                         const std::function<std::uint8_t(unsigned, unsigned)>& value) {
  GreyPicture picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.resize(std::size_t(width) * height);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) picture.pixels[std::size_t(y) * width + x] = value(x, y);
  }
  return picture;
}

// The fixed seed makes the page the same on each run. Ink pixels lie in 30 to 69 and paper in 190
// to 229, so the two classes never overlap.
GreyPicture small_page() {
  std::mt19937 random(9);
  return make_picture(45, 30, [&](unsigned x, unsigned y) {
    // The integer divisions make ink patches 2 pixels wide and 3 high, one patch in five along a
    // row, shifted sideways from one band to the next. For example x = 4, y = 9 gives 2 + 3 = 5,
    // which is ink.
    const bool ink = (x / 2 + y / 3) % 5 == 0;
    return std::uint8_t((ink ? 30 : 190) + random() % 40);
  });
}

FIBITMAP* bitmap_of(const GreyPicture& picture) {
  FIBITMAP* bitmap = FreeImage_Allocate(int(picture.width), int(picture.height), 8);
  if (bitmap == nullptr) return nullptr;
  // Palette entry i is set to grey i, so a pixel's index is also its brightness.
  RGBQUAD* palette = FreeImage_GetPalette(bitmap);
  for (int i = 0; i < 256; ++i) {
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = BYTE(i);
  }
  // FreeImage stores the bottom row first.
  for (unsigned y = 0; y < picture.height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, int(picture.height - 1 - y));
    for (unsigned x = 0; x < picture.width; ++x) row[x] = picture.at(x, y);
  }
  return bitmap;
}

bool save_picture(const GreyPicture& picture, FREE_IMAGE_FORMAT format, const std::string& path,
                  int flags) {
  FIBITMAP* bitmap = bitmap_of(picture);
  // The null test comes first so that a failed allocation never reaches FreeImage_Save. The bitmap
  // is released whether or not the save worked.
  const bool saved = bitmap != nullptr && FreeImage_Save(format, bitmap, path.c_str(), flags);
  if (bitmap != nullptr) FreeImage_Unload(bitmap);
  return saved;
}

// A file that cannot be opened gives the default picture, with `readable` false. A scan line that
// fails to decode also clears `readable` but leaves `white` at its full size, so callers must
// check the flag and not just the size.
BilevelPicture read_bilevel_tiff(const std::string& path) {
  BilevelPicture picture;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return picture;
  std::uint32_t width = 0, height = 0;
  // These values stand when a tag is absent: photometric 0 means that zero is white. The calls
  // ending in Defaulted fill in the TIFF default instead.
  std::uint16_t photometric = 0, samples = 1;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &picture.bits_per_sample);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &picture.x_resolution);
  TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &picture.y_resolution);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &picture.resolution_unit);
  picture.width = width;
  picture.height = height;
  bool white_is_one = photometric == PHOTOMETRIC_MINISBLACK;
  if (photometric == PHOTOMETRIC_PALETTE) {
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue);
    // With a palette the meaning of a bit depends on the colours, so the two entries' red values
    // are compared: bit 1 is white when entry 1 is the brighter. The arrays belong to libtiff and
    // are used before TIFFClose.
    white_is_one = red != nullptr && red[1] > red[0];
  }
  if (picture.bits_per_sample == 1 && samples == 1) {
    std::vector<std::uint8_t> line(TIFFScanlineSize(tiff));
    picture.white.resize(std::size_t(width) * height);
    picture.readable = true;
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tiff, line.data(), y) < 0) {
        picture.readable = false;
        break;
      }
      for (std::uint32_t x = 0; x < width; ++x) {
        // The leftmost pixel is the highest bit of its byte. Pixel x = 10 is in byte 1, shifted
        // right by 7 - 2 = 5.
        const bool one = (line[x / 8] >> (7 - x % 8)) & 1;
        picture.white[std::size_t(y) * width + x] = one == white_is_one;
      }
    }
  }
  TIFFClose(tiff);
  return picture;
}

std::uint64_t pixels_unlike(const BilevelPicture& result, const GreyPicture& picture,
                            int threshold) {
  // The check on `white` also catches a result whose dimensions match but whose pixels were not
  // read, such as an 8-bit TIFF, before the loop would index an empty vector.
  if (result.width != picture.width || result.height != picture.height ||
      result.white.size() != std::size_t(picture.width) * picture.height) {
    return std::uint64_t(picture.width) * picture.height;
  }
  std::uint64_t unlike = 0;
  for (unsigned y = 0; y < picture.height; ++y) {
    for (unsigned x = 0; x < picture.width; ++x)
      unlike += result.white[std::size_t(y) * picture.width + x] != (picture.at(x, y) > threshold);
  }
  return unlike;
}

// Only the counting is independent here. The split comes from select_threshold_from_histogram
// itself, so comparing with this value tests the histogram and not the choice of threshold.
int reference_threshold(const GreyPicture& picture) {
  std::uint64_t counts[256] = {};
  for (std::uint8_t value : picture.pixels) ++counts[value];
  return select_threshold_from_histogram(counts);
}

std::string encode_picture(const GreyPicture& picture, FREE_IMAGE_FORMAT format, int flags) {
  FIBITMAP* bitmap = bitmap_of(picture);
  FIMEMORY* memory = FreeImage_OpenMemory();
  std::string bytes;
  if (bitmap != nullptr && FreeImage_SaveToMemory(format, bitmap, memory, flags)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    // The acquired pointer refers to memory owned by the stream, so the bytes are copied before
    // FreeImage_CloseMemory. Any failure leaves the string empty.
    if (FreeImage_AcquireMemory(memory, &data, &size))
      bytes.assign(reinterpret_cast<char*>(data), size);
  }
  FreeImage_CloseMemory(memory);
  if (bitmap != nullptr) FreeImage_Unload(bitmap);
  return bytes;
}

std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  // The unsigned type matters: a negative char would be sign-extended and disturb the upper 24
  // bits of the CRC.
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // `0u - (crc & 1u)` is all ones when the bit shifted out is 1 and zero otherwise, so the
    // polynomial is applied only for a 1 bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_big_16(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = char(value >> 8);
  bytes[at + 1] = char(value);
}
void put_big_32(std::string& bytes, std::size_t at, std::uint32_t value) {
  // The shift runs 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (24 - 8 * i));
}
void put_little_16(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = char(value);
  bytes[at + 1] = char(value >> 8);
}
void put_little_32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (8 * i));
}

std::string test_name_of(const std::string& file_name) {
  std::string name = file_name;
  // The cast is needed because isalnum is undefined for negative char values. Names that differ
  // only in punctuation become equal: "a-b.tif" and "a_b.tif" both give "a_b_tif".
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// A missing file gives the same empty string as an empty one; file_exists tells them apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(path.c_str(), &status) == 0;
}

ScratchFolder::ScratchFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/bilevelize-test-XXXXXX";
  // mkdtemp overwrites the X's in place, which is why it gets the string's own buffer and `path_`
  // is set only afterwards.
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  owner_ = getpid();
}

ScratchFolder::~ScratchFolder() {
  if (getpid() != owner_) return;
  // Permissions are restored first because a test may have made a folder unwritable, which would
  // stop rm. The semicolon makes the command's status that of rm alone.
  const std::string command = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::vector<std::string> ScratchFolder::entries() const {
  std::vector<std::string> names;
  DIR* folder = opendir(path_.c_str());
  // A folder that cannot be opened looks the same as an empty one.
  if (folder == nullptr) return names;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}

// Between fork and execv the child sets up its own descriptors, limits and signals, leaving the
// test process unchanged. It exits with 126 if the folder cannot be entered and 127 if the program
// cannot be started, and finish_tool reports these like any other exit status.
StartedTool start_tool(const std::vector<std::string>& arguments, const std::string& folder,
                       const ToolRunOptions& options, int extra_fd,
                       const std::vector<std::string>& environment) {
  char out_name[] = "/tmp/bilevelize-out-XXXXXX";
  char err_name[] = "/tmp/bilevelize-err-XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  StartedTool tool;
  tool.out_name = out_name;
  tool.err_name = err_name;
  tool.pid = fork();
  if (tool.pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Clearing the descriptor flags drops close-on-exec, which would otherwise close `extra_fd` at
    // execv. The parent's copy keeps its flag.
    if (extra_fd >= 0) fcntl(extra_fd, F_SETFD, 0);
    if (chdir(folder.c_str()) != 0) _exit(126);
    if (options.file_size_limit >= 0) {
      const rlimit limit{rlim_t(options.file_size_limit), rlim_t(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
      // With SIGXFSZ ignored, which lasts through execv, a write past the limit fails with an
      // error instead of killing the process. The limit also applies to the files that take the
      // tool's output.
      signal(SIGXFSZ, SIG_IGN);
    }
    if (options.memory_limit >= 0) {
      const rlimit limit{rlim_t(options.memory_limit), rlim_t(options.memory_limit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    // putenv keeps the pointer it is given, so each variable needs a copy of its own that lasts
    // until execv.
    for (const std::string& variable : environment) putenv(strdup(variable.c_str()));
    // The test runner may have left these signals blocked or ignored; the tool starts as from a
    // shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) signal(signal_number, SIG_DFL);
    // A pending alarm survives execv, so a run that hangs receives SIGALRM, whose default action
    // ends it. A limit of 0 sets no alarm.
    alarm(options.time_limit_seconds);
    if (options.caller_state != nullptr) options.caller_state();
    std::vector<char*> argv;
    std::string program = BILEVELIZE_PATH;
    argv.push_back(&program[0]);
    // execv takes pointers to non-const characters, so the arguments are copied; the copies must
    // stay alive until the call.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which exit
    // would run and flush a second time.
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  return tool;
}

ToolRun finish_tool(StartedTool& tool) {
  ToolRun run;
  int status = 0;
  rusage usage{};
  // The test on `pid` matters because wait4 with -1 would wait for any child. If fork failed, the
  // run keeps exit status -1 and signal 0.
  if (tool.pid > 0 && wait4(tool.pid, &status, 0, &usage) == tool.pid) {
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.end_signal = WTERMSIG(status);
  }
  run.peak_memory_kib = usage.ru_maxrss;
  run.out = read_file(tool.out_name);
  run.err = read_file(tool.err_name);
  unlink(tool.out_name.c_str());
  unlink(tool.err_name.c_str());
  tool.pid = -1;
  return run;
}

ToolRun run_tool(const std::vector<std::string>& arguments, const std::string& folder,
                 const ToolRunOptions& options) {
  StartedTool tool = start_tool(arguments, folder, options);
  return finish_tool(tool);
}

std::vector<int> children_of(int pid) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<int> children;
  for (int child; list >> child;) children.push_back(child);
  return children;
}

bool has_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // state letter is looked for after the last ')'. In "12 (a) b) Z 1" that finds the zombie state.
  const std::size_t name_end = line.rfind(')');
  return name_end == std::string::npos || line.find(" Z ", name_end) == name_end + 1;
}

std::string not_found_line(const std::string& path) { return "File \"" + path + "\" not found.\n"; }

bool ends_with(const std::string& text, const std::string& end) {
  // Checking the sizes first keeps the subtraction from wrapping when `text` is shorter than
  // `end`.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void expect_refused_as_damaged(const ToolRun& run, const ScratchFolder& folder,
                               const std::string& file_name, const std::string& what) {
  const std::string& name = what.empty() ? file_name : what;
  EXPECT_TRUE(ends_with(run.out, not_found_line(file_name))) << name << " printed:\n" << run.out;
  EXPECT_EQ(run.out.find("threshold="), std::string::npos) << name;
  EXPECT_EQ(run.err, "") << name;
  EXPECT_EQ(run.exit_status, 1) << name;
  EXPECT_FALSE(file_exists(folder.file("filtered.tif"))) << name;
}

void PrintTo(const RegressionCase& regression, std::ostream* out) { *out << regression.file; }

std::string regressions_folder() {
  return std::string(BILEVELIZE_SOURCE_DIR) + "/tests/regressions";
}

std::vector<RegressionCase> regression_table() {
  std::vector<RegressionCase> table;
  std::istringstream readme(read_file(regressions_folder() + "/README.md"));
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    // A cell is collected only when " | " follows it, so the last cell of a row, closed by " |" at
    // the line's end, is left out. A row therefore needs at least six columns to give the five
    // cells required below. The first cell keeps its leading space, which `unquoted` strips.
    for (std::size_t at = 1, end; (end = line.find(" | ", at)) != std::string::npos; at = end + 3)
      cells.push_back(line.substr(at, end - at));
    if (cells.size() < 5) continue;
    const auto unquoted = [](std::string cell) {
      while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
      // Keeps only the text between the first two backticks, so "`x` more" gives "x". A cell that
      // does not start with a backtick is returned whole.
      return cell.size() >= 2 && cell.front() == '`' ? cell.substr(1, cell.find('`', 1) - 1) : cell;
    };
    table.push_back({unquoted(cells[0]), unquoted(cells[3]), unquoted(cells[4])});
  }
  return table;
}
