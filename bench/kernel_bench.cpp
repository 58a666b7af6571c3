// Histogram, threshold and rendering of 64-megapixel images in memory, each beside the
// straightforward version (one counter, one read-modify-write per output bit) and, when OpenCV
// is available, beside cv::threshold with THRESH_OTSU on the same pixels.
//   Run: build/bench/kernel_bench   (bench/kernel-ratios.sh prints the ratios)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "binarisation/binarisation.h"

#ifdef BILEVELIZE_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// An 8-bit image in memory with rows padded to 4 bytes, as FreeImage stores them.
struct Image {
  std::uint32_t width = 0, height = 0, pitch = 0;
  std::vector<std::uint8_t> pixels;
  // An all-zero 1-bit buffer of the right size. The benchmarks copy it instead of writing to it,
  // since the image is shared.
  std::vector<std::uint8_t> output;
  std::uint32_t output_pitch = 0;
};

enum Kind { kNoise, kPage, kSingleValue, kOddWidthPage };

// Builds each kind on its first request and keeps it, so every benchmark of a kind reads the same
// pixels. The returned references stay valid because inserting into a std::map moves no element.
const Image& image_of(int kind) {
  static std::map<int, Image> images;
  auto found = images.find(kind);
  if (found != images.end()) return found->second;
  Image& image = images[kind];
  // The odd width brings in padding and a partly filled last byte: 8003 pixels give a pitch of
  // 8004 and an output pitch of 1004, where 8000 give 8000 and 1000.
  image.width = kind == kOddWidthPage ? 8003 : 8000;
  image.height = 8000;
  image.pitch = (image.width + 3) / 4 * 4;
  image.output_pitch = (image.width + 31) / 32 * 4;
  image.pixels.assign(std::size_t(image.pitch) * image.height, 0);
  image.output.assign(std::size_t(image.output_pitch) * image.height, 0);
  // The fixed seed gives the same pixels in every run, so timings of separate runs compare.
  std::mt19937 random(1);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::uint8_t* row = &image.pixels[std::size_t(y) * image.pitch];
    for (std::uint32_t x = 0; x < image.width; ++x) {
      switch (kind) {
        case kNoise:
          row[x] = std::uint8_t(random());
          break;
        case kSingleValue:
          row[x] = 187;
          break;
        default: {
          // One 7 x 11 block in nine along each row of blocks is ink, at 40 to 63; the paper is
          // 200 to 223.
          const bool ink = (x / 7 + y / 11) % 9 == 0;
          row[x] = std::uint8_t((ink ? 40 : 200) + random() % 24);
        }
      }
    }
  }
  return image;
}

// The straightforward versions.
int straightforward_threshold(const Image& image) {
  std::uint64_t counts[256] = {};
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = &image.pixels[std::size_t(y) * image.pitch];
    for (std::uint32_t x = 0; x < image.width; ++x) ++counts[row[x]];
  }
  // Only the counting is written out here. It stops at width, so padding bytes stay out of the
  // histogram.
  return select_threshold_from_histogram(counts);
}

// Pixels at or below the threshold clear their bit and brighter ones set it, leftmost pixel in the
// highest bit: x = 10 is mask 0x20 of byte 1. Both cases write, so a buffer can be reused without
// clearing.
void straightforward_render(const Image& image, int threshold, std::uint8_t* output) {
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = &image.pixels[std::size_t(y) * image.pitch];
    std::uint8_t* bits = output + std::size_t(y) * image.output_pitch;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t mask = std::uint8_t(0x80 >> (x % 8));
      if (row[x] <= threshold)
        bits[x / 8] &= std::uint8_t(~mask);
      else
        bits[x / 8] |= mask;
    }
  }
}

int fast_threshold(const Image& image) {
  return select_threshold(image.pixels.data(), image.width, image.height, image.pitch);
}

// The pitch comes second in this call but last in select_threshold's; all are integers, so a swap
// would compile.
void fast_render(const Image& image, int threshold, std::uint8_t* output) {
  render_bilevel_rows(image.pixels.data(), image.pitch, image.width, image.height, threshold,
                      output, image.output_pitch);
}

template <int (*Threshold)(const Image&)>
void BM_Threshold(benchmark::State& state) {
  // Fetched before the loop, which keeps the building of the image out of the timing.
  const Image& image = image_of(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Threshold(image));
  // Counts one byte a pixel without padding. The cast keeps the product in 64 bits: 68 passes over
  // 64,000,000 pixels already exceed 32.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * image.width * image.height);
}

template <void (*Render)(const Image&, int, std::uint8_t*)>
void BM_Render(benchmark::State& state) {
  const Image& image = image_of(int(state.range(0)));
  // Copying also touches the buffer's memory before the timing starts.
  std::vector<std::uint8_t> output = image.output;
  // Both renderers get the threshold of the fast path, so they do the same job.
  const int threshold = fast_threshold(image);
  for (auto _ : state) {
    Render(image, threshold, output.data());
    // Makes the compiler treat the output as read; without it the stores could be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * image.width * image.height);
}

template <int (*Threshold)(const Image&), void (*Render)(const Image&, int, std::uint8_t*)>
void BM_Whole(benchmark::State& state) {
  const Image& image = image_of(int(state.range(0)));
  std::vector<std::uint8_t> output = image.output;
  for (auto _ : state) {
    Render(image, Threshold(image), output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * image.width * image.height);
}

void kinds(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("image");
  // The enum's value becomes part of the benchmark's name, such as image:1 for kPage, so
  // reordering Kind renames the results.
  for (int kind : {kNoise, kPage, kSingleValue, kOddWidthPage}) benchmark->Arg(kind);
  // CPU time covers all threads of the process, while iterations and rates follow the wall clock.
  benchmark->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

BENCHMARK(BM_Threshold<straightforward_threshold>)->Name("threshold/straightforward")->Apply(kinds);
BENCHMARK(BM_Threshold<fast_threshold>)->Name("threshold/bilevelize")->Apply(kinds);
BENCHMARK(BM_Render<straightforward_render>)->Name("render/straightforward")->Apply(kinds);
BENCHMARK(BM_Render<fast_render>)->Name("render/bilevelize")->Apply(kinds);
BENCHMARK(BM_Whole<straightforward_threshold, straightforward_render>)
    ->Name("whole/straightforward")
    ->Apply(kinds);
BENCHMARK(BM_Whole<fast_threshold, fast_render>)->Name("whole/bilevelize")->Apply(kinds);

#ifdef BILEVELIZE_HAVE_OPENCV
// OpenCV's Otsu threshold writes an 8-bit result; it is timed as it is, on one thread and on all.
void BM_OpenCV(benchmark::State& state) {
  const Image& image = image_of(int(state.range(0)));
  // Wraps the existing pixels without a copy, passing the pitch as the row step. The cast is there
  // because the constructor takes a non-const pointer.
  const cv::Mat source(int(image.height), int(image.width), CV_8UC1,
                       const_cast<std::uint8_t*>(image.pixels.data()), image.pitch);
  // Already has the result's size and type, so OpenCV does not allocate in the timed loop.
  cv::Mat result(int(image.height), int(image.width), CV_8UC1);
  // The thread count is global to OpenCV, so it is put back after the loop for the benchmarks that
  // follow.
  const int threads = cv::getNumThreads();
  if (state.range(1) == 1) cv::setNumThreads(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        cv::threshold(source, result, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU));
  }
  cv::setNumThreads(threads);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * image.width * image.height);
}
void opencv_kinds(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"image", "one_thread"});
  for (int kind : {kNoise, kPage, kSingleValue, kOddWidthPage}) {
    benchmark->Args({kind, 1});
    benchmark->Args({kind, 0});
  }
  benchmark->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}
BENCHMARK(BM_OpenCV)->Name("whole/opencv")->Apply(opencv_kinds);
#endif

}  // namespace

BENCHMARK_MAIN();
