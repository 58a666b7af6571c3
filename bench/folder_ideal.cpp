// The baseline of the folder benchmark: the least that any program built on FreeImage does to
// turn a folder of pages into results. `jobs` processes live through the whole folder, each taking
// page after page: it loads the page (identified as bilevelize identifies it), fills a 1-bit image
// of its size with ready-made result bits, saves it in the output folder under the page's name
// followed by ".tif" with the same library writer and flags, and releases both. No process per
// page, no sandbox, no sync, no work of its own. The TIFF codec's messages are kept off standard
// error, as bilevelize keeps them.
//   Usage: folder_ideal <input folder> <output folder> <jobs> <bits folder>
// Each page's own result bits (load_and_save --dump-bits) are in the bits folder as
// "<page's name>.bits", read as the page is loaded.
#include <FreeImage.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::string bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      bytes.append(buffer, got);
    std::fclose(file);
  }
  return bytes;
}

bool save_result(FIBITMAP* source, const std::string& bits, const std::string& path) {
  FIBITMAP* output =
      FreeImage_Allocate(int(FreeImage_GetWidth(source)), int(FreeImage_GetHeight(source)), 1);
  if (output == nullptr) return false;
  RGBQUAD* palette = FreeImage_GetPalette(output);
  palette[1].rgbRed = palette[1].rgbGreen = palette[1].rgbBlue = 255;
  const std::size_t size = std::size_t(FreeImage_GetPitch(output)) * FreeImage_GetHeight(output);
  const bool filled = bits.size() == size;
  if (filled) std::copy(bits.begin(), bits.end(), FreeImage_GetBits(output));
  FreeImage_SetDotsPerMeterX(output, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(output, FreeImage_GetDotsPerMeterY(source));
  const bool saved = filled && FreeImage_Save(FIF_TIFF, output, path.c_str(), 0);
  FreeImage_Unload(output);
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  if (argc != 5 || std::atoi(argv[3]) < 1) {
    std::fputs("Usage: folder_ideal <input folder> <output folder> <jobs> <bits folder>\n", stderr);
    return 2;
  }
  const std::string input = argv[1], output = argv[2], bits_folder = argv[4];
  const int jobs = std::atoi(argv[3]);
  std::vector<std::string> pages;
  if (DIR* folder = opendir(input.c_str())) {
    while (const dirent* entry = readdir(folder)) {
      if (entry->d_name[0] != '.') pages.emplace_back(entry->d_name);
    }
    closedir(folder);
  }
  std::sort(pages.begin(), pages.end());
  void* shared = mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  auto& next = *new (shared) std::atomic<std::size_t>(0);
  for (int job = 0; job < jobs; ++job) {
    if (fork() != 0) continue;
    bool all_saved = true;
    for (std::size_t index; (index = next.fetch_add(1)) < pages.size();) {
      const std::string path = input + "/" + pages[index];
      FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
      if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path.c_str());
      FIBITMAP* source = FreeImage_Load(format, path.c_str(), 0);
      const std::string bits = read_file(bits_folder + "/" + pages[index] + ".bits");
      all_saved = source != nullptr &&
                  save_result(source, bits, output + "/" + pages[index] + ".tif") && all_saved;
      if (source != nullptr) FreeImage_Unload(source);
    }
    _exit(all_saved ? 0 : 1);
  }
  int failures = 0;
  for (int status; wait(&status) > 0;) failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return failures == 0 ? 0 : 1;
}
