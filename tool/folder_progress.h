// The progress line of a folder run: images done of all, the rate and the time left, redrawn in
// place on standard error a few times a second while it is a terminal, and nothing otherwise.
#ifndef BILEVELIZE_TOOL_FOLDER_PROGRESS_H
#define BILEVELIZE_TOOL_FOLDER_PROGRESS_H

#include <chrono>
#include <cstddef>

// How often, at most, the line is redrawn.
constexpr std::chrono::milliseconds kProgressRedraw{250};

struct Progress {
  bool shown = false;  // standard error is a terminal
  bool drawn = false;  // the line is on the terminal now
  std::size_t done = 0, total = 0;
  std::chrono::steady_clock::time_point started, last_drawn;
};

// A progress line for `total` images, shown only when standard error is a terminal.
Progress start_progress(std::size_t total);

// Draws the line again, "bilevelize-folder: D of T images, R images/s, about S s left", over the
// one drawn before, unless a line was drawn less than kProgressRedraw ago (`now`: all the same).
void draw_progress(Progress& progress, bool now = false);

// Takes the line off the terminal (before other lines are printed, and at the end).
void clear_progress(Progress& progress);

#endif  // BILEVELIZE_TOOL_FOLDER_PROGRESS_H
