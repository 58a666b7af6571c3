// The progress line of a folder run, on a terminal only.
#include "tool/folder_progress.h"

#include <unistd.h>

#include <cstdio>

// Keeps one status line on standard error: start_progress checks for a terminal and starts the
// clock once, draw_progress then reports `done`, which the caller raises, and clear_progress wipes
// the line.
Progress start_progress(std::size_t total) {
  Progress progress;
  progress.shown = isatty(STDERR_FILENO) == 1;
  progress.total = total;
  progress.started = std::chrono::steady_clock::now();
  return progress;
}

void draw_progress(Progress& progress, bool now) {
  if (!progress.shown) return;
  const auto time = std::chrono::steady_clock::now();
  // Clearing leaves last_drawn alone, so a line just wiped stays away until the interval passes,
  // unless `now` is set.
  if (!now && time - progress.last_drawn < kProgressRedraw) return;
  const double seconds = std::chrono::duration<double>(time - progress.started).count();
  char line[160];
  // No rate yet: the time left would divide by zero.
  if (progress.done == 0 || seconds <= 0) {
    std::snprintf(line, sizeof line, "bilevelize-folder: 0 of %zu images", progress.total);
  } else {
    // Averaged over the whole run: 30 of 120 images in 10 s give 3.0 images/s and 90 / 3 = 30 s
    // left.
    const double rate = double(progress.done) / seconds;
    std::snprintf(
        line, sizeof line, "bilevelize-folder: %zu of %zu images, %.1f images/s, about %.0f s left",
        progress.done, progress.total, rate, double(progress.total - progress.done) / rate);
  }
  // From the start of the line, the rest of the old one erased.
  std::fprintf(stderr, "\r%s\033[K", line);
  std::fflush(stderr);
  progress.drawn = true;
  progress.last_drawn = time;
}

void clear_progress(Progress& progress) {
  // Never set without a terminal, so redirected output gets no escape codes.
  if (!progress.drawn) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  progress.drawn = false;
}
