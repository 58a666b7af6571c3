// The image library's diagnostics, framed on standard output.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tool/reporter.h"

namespace {

// Messages raised while held, in order, waiting to be printed or dropped.
bool holding_messages = false;
std::vector<std::pair<FREE_IMAGE_FORMAT, std::string>>& held_messages() {
  static std::vector<std::pair<FREE_IMAGE_FORMAT, std::string>> messages;
  return messages;
}

// Who else is told of each diagnostic, if anyone, and what it is told with it.
void (*message_watcher)(void*, FREE_IMAGE_FORMAT, const char*) = nullptr;
void* watcher_data = nullptr;

// Where every diagnostic of the library arrives: printed at once, or kept while held.
void route_library_message(FREE_IMAGE_FORMAT format, const char* message) {
  if (message_watcher != nullptr)
    message_watcher(watcher_data, format, message != nullptr ? message : "");
  if (holding_messages) {
    held_messages().emplace_back(format, message != nullptr ? message : "");
  } else {
    report_library_message(format, message);
  }
}

// FreeImage's metadata reader asks libtiff for the definition of every tag it knows, and libtiff
// reports each one missing from its own table as an "internal error". Those lookups say nothing
// about the file, so they are the only TIFF messages dropped.
bool is_spurious_tag_lookup(const char* module, const char* format) {
  return module != nullptr && std::strcmp(module, "TIFFFieldWithTag") == 0 &&
         std::strncmp(format, "Internal error, unknown tag", 27) == 0;
}

// Formats one libtiff message as libtiff itself would print it and hands it to the reporter.
void report_tiff_message(const char* module, const char* kind, const char* format, va_list args) {
  if (format == nullptr || is_spurious_tag_lookup(module, format)) return;
  char text[1024];
  int used = 0;
  if (module != nullptr) used = std::snprintf(text, sizeof text, "%s: ", module);
  if (used >= 0 && static_cast<std::size_t>(used) < sizeof text && kind != nullptr) {
    used += std::snprintf(text + used, sizeof text - used, "%s", kind);
  }
  if (used >= 0 && static_cast<std::size_t>(used) < sizeof text) {
    std::vsnprintf(text + used, sizeof text - used, format, args);
  }
  route_library_message(FIF_TIFF, text);
}

void report_tiff_error(const char* module, const char* format, va_list args) {
  report_tiff_message(module, nullptr, format, args);
}

void report_tiff_warning(const char* module, const char* format, va_list args) {
  report_tiff_message(module, "Warning, ", format, args);
}

// True for the bytes that a terminal may take as control: those below 0x20, and DEL.
bool is_control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// Prints `text` on standard output with each control byte escaped (escape_control_bytes): a
// message can carry bytes from the file, and none of them may reach the terminal raw. Text without
// control bytes, nearly every message, is printed as it is.
void put_escaped(const char* text) {
  const char* clean_end = text;
  while (*clean_end != '\0' && !is_control_byte(static_cast<unsigned char>(*clean_end)))
    ++clean_end;
  if (*clean_end == '\0') {
    std::fputs(text, stdout);
  } else {
    std::fputs(escape_control_bytes(text).c_str(), stdout);
  }
}

}  // namespace

namespace {

// `text` with every byte for which `escaped` holds written as a backslash and three octal digits.
std::string escape_bytes(const std::string& text, bool (*escaped)(unsigned char)) {
  std::string result;
  result.reserve(text.size());
  for (const char character : text) {
    const unsigned char byte = static_cast<unsigned char>(character);
    if (escaped(byte)) {
      const char octal[] = {'\\', char('0' + (byte >> 6)), char('0' + ((byte >> 3) & 7)),
                            char('0' + (byte & 7))};
      result.append(octal, sizeof octal);
    } else {
      result.push_back(character);
    }
  }
  return result;
}

bool is_control_byte_or_backslash(unsigned char byte) {
  return is_control_byte(byte) || byte == '\\';
}

}  // namespace

std::string escape_control_bytes(const std::string& text) {
  return escape_bytes(text, is_control_byte);
}

std::string escape_unambiguously(const std::string& text) {
  return escape_bytes(text, is_control_byte_or_backslash);
}

void report_library_message(FREE_IMAGE_FORMAT format, const char* message) {
  const char* name = FreeImage_GetFormatFromFIF(format);
  std::fputs("\n*** ", stdout);
  put_escaped(name != nullptr ? name : "(null)");
  std::fputs(" Format\n", stdout);
  put_escaped(message != nullptr ? message : "");
  std::fputs(" ***\n", stdout);
}

void hold_library_messages() { holding_messages = true; }

void release_library_messages(bool print) {
  holding_messages = false;
  if (print) {
    for (const auto& [format, message] : held_messages())
      report_library_message(format, message.c_str());
  }
  held_messages().clear();
}

void watch_library_messages(void (*watcher)(void* data, FREE_IMAGE_FORMAT format,
                                            const char* message),
                            void* data) {
  message_watcher = watcher;
  watcher_data = watcher != nullptr ? data : nullptr;
}

void install_library_reporter() {
  FreeImage_SetOutputMessage(route_library_message);
  TIFFSetErrorHandler(report_tiff_error);
  TIFFSetWarningHandler(report_tiff_warning);
}
