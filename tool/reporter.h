// The reporter: the image library's messages, framed on standard output or held.
#ifndef BILEVELIZE_TOOL_REPORTER_H
#define BILEVELIZE_TOOL_REPORTER_H

#include <FreeImage.h>

#include <string>

// Prints one diagnostic of the image library on standard output in its frame:
//   "\n*** <format name> Format\n<message> ***\n"
// The format name is "(null)" when the library has none for `format`; `message` is printed as it
// stands, never as a format template, except that in both every byte below 0x20 (a newline
// inside the message too) and 0x7f is printed as a backslash and three octal digits ("\033").
// Registered with FreeImage_SetOutputMessage.
void report_library_message(FREE_IMAGE_FORMAT format, const char* message);

// Keeps the library's diagnostics instead of printing them, until release_library_messages,
// which prints them in the order raised when `print` is true and drops them otherwise. The loader
// holds the messages of its look at the header, which the full decode raises again.
void hold_library_messages();
void release_library_messages(bool print);

// Also hands every later diagnostic of the library, printed or held, to `watcher` as it is
// raised, with `data` (borrowed), until called again with nullptr. The loader watches the full
// decode this way.
void watch_library_messages(void (*watcher)(void* data, FREE_IMAGE_FORMAT format,
                                            const char* message),
                            void* data);

// Sends every later diagnostic of the image library, and of the TIFF codec underneath it, to
// report_library_message. Call first thing in the process; it stays in force until exit.
void install_library_reporter();

// `text` with every byte below 0x20 and 0x7f written as a backslash and three octal digits
// ("\033"), as file(1) prints names and what it reads; every other byte as it is. The reporter
// prints the library's messages so, and the folder command the names of images.
std::string escape_control_bytes(const std::string& text);

// As escape_control_bytes, and the backslash written so too ("\134"), so that two texts never
// come out alike: the rule of every line of the folder command that holds a name.
std::string escape_unambiguously(const std::string& text);

#endif  // BILEVELIZE_TOOL_REPORTER_H
