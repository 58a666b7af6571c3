// The encodings of what travels between the folder command and its hosts, and the plumbing of
// pipes and processes both sides use.
#include "tool/host_wire.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

// Turns bytes into hex and base64 text and back, moves whole contents through descriptors,
// collects a child's end, and takes one answer line apart. The two digit strings serve both
// directions: a digit's position is its value, so the encoders index them and the decoders look
// positions up. read_answer rests on the decoders, so a malformed field makes it refuse the whole
// answer. No state is kept between calls.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char digit) {
  const char* at = std::strchr(kHexDigits, digit);
  // strchr also finds the string's closing null, so without the first test a null byte would pass
  // as the digit 16.
  return digit != '\0' && at != nullptr ? int(at - kHexDigits) : -1;
}

}  // namespace

std::string hex_encode(const std::string& bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    // Plain char may be signed; without the cast, a byte such as 0xe9 could give a negative index
    // instead of 14, then 9.
    hex.push_back(kHexDigits[(unsigned char)byte >> 4]);
    hex.push_back(kHexDigits[(unsigned char)byte & 15]);
  }
  return hex;
}

bool hex_decode(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    const int high = hex_value(hex[at]), low = hex_value(hex[at + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(char(high * 16 + low));
  }
  return true;
}

std::string base64_encode(const std::string& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t left = bytes.size() - at;
    // Bytes absent from the last group leave zero bits: "M" (0x4d) makes 0x4d0000, whose first two
    // digits are 19 and 16, hence "TQ==".
    std::uint32_t group = std::uint32_t((unsigned char)bytes[at]) << 16;
    if (left > 1) group |= std::uint32_t((unsigned char)bytes[at + 1]) << 8;
    if (left > 2) group |= (unsigned char)bytes[at + 2];
    text.push_back(kBase64Digits[group >> 18]);
    text.push_back(kBase64Digits[(group >> 12) & 63]);
    text.push_back(left > 1 ? kBase64Digits[(group >> 6) & 63] : '=');
    text.push_back(left > 2 ? kBase64Digits[group & 63] : '=');
  }
  return text;
}

bool base64_decode(const std::string& text, std::string& bytes) {
  if (text.size() % 4 != 0) return false;
  int values[256];
  // Bytes outside the alphabet stay at -1, "=" among them, so a "=" passes only where it is
  // counted as padding below.
  std::fill(std::begin(values), std::end(values), -1);
  for (int digit = 0; digit < 64; ++digit) values[(unsigned char)kBase64Digits[digit]] = digit;
  bytes.clear();
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // "TQ==" has padding 2 and yields one byte; "TQ=A" counts 1, and its "=" in third place is
    // then refused.
    const int padding = last ? (text[at + 3] == '=') + (text[at + 2] == '=') : 0;
    std::uint32_t group = 0;
    for (int digit = 0; digit < 4; ++digit) {
      const int value = digit >= 4 - padding ? 0 : values[(unsigned char)text[at + digit]];
      if (value < 0) return false;
      group = group << 6 | std::uint32_t(value);
    }
    bytes.push_back(char(group >> 16));
    if (padding < 2) bytes.push_back(char(group >> 8));
    if (padding < 1) bytes.push_back(char(group));
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    // A pipe may take only part of the text, so the next round goes on from there.
    done += std::size_t(wrote);
  }
  return true;
}

bool read_all(int fd, std::string& bytes) {
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    bytes.append(buffer, std::size_t(got));
  }
  close(fd);
  return true;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Without options, waitpid reports only children that have ended, so one that did not exit was
  // killed: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool read_answer(const std::string& line, std::size_t images, Answer& answer) {
  const std::size_t mark = line.rfind('#');
  if (mark == std::string::npos) return false;
  std::vector<std::string> fields;
  std::size_t start = mark + 1;
  for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1)
    fields.push_back(line.substr(start, colon - start));
  // The rest after the last colon is the base64 field; a newline left on the line would make its
  // decoding fail.
  fields.push_back(line.substr(start));
  // At most 18 digits, so strtoull cannot overflow.
  if (fields.size() != 5 || fields[0].empty() || fields[0].size() > 18 ||
      fields[0].find_first_not_of("0123456789") != std::string::npos ||
      (fields[1] != "S" && fields[1] != "F")) {
    return false;
  }
  answer.index = std::strtoull(fields[0].c_str(), nullptr, 10);
  answer.saved = fields[1] == "S";
  // Base64 cut at a multiple of four still decodes, so the length is compared too, as text: "007"
  // does not match 7. On false, `answer` may be partly filled.
  return answer.index < images && hex_decode(fields[2], answer.tool_line) &&
         base64_decode(fields[4], answer.result) &&
         std::to_string(answer.result.size()) == fields[3] &&
         (answer.saved || answer.result.empty());
}
