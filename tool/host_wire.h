// What the two sides of "bilevelize-folder --hosts" send each other, and the plumbing both use.
//
// What travels through parallel's pipes, one line per image each way:
//   to a host     "<index> <name in hex> <file in base64>\n"
//   from a host   "#<index>:<S or F>:<tool line in hex>:<result length>:<result in base64>\n"
// Names and lines travel in hex, so that no shell, no ssh and no parallel ever has to quote them,
// and the image's bytes travel, never a link to them. An answer is read from its line's last "#",
// so that one printed after the cut output of an attempt that failed still reads.
#ifndef BILEVELIZE_TOOL_HOST_WIRE_H
#define BILEVELIZE_TOOL_HOST_WIRE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

// `bytes` as lowercase hex, two digits a byte.
std::string hex_encode(const std::string& bytes);
// The bytes that the lowercase hex digits `hex` stand for, into `bytes`. False, with `bytes`
// undefined, when `hex` has an odd length or a byte that is no such digit.
bool hex_decode(const std::string& hex, std::string& bytes);

// `bytes` in base64 (RFC 4648's alphabet, padded with "=").
std::string base64_encode(const std::string& bytes);
// The bytes that the padded base64 `text` stands for, into `bytes`. False, with `bytes`
// undefined, when its length is not a multiple of 4 or it holds a byte outside the alphabet.
bool base64_decode(const std::string& text, std::string& bytes);

// Writes all of `text` on `fd`, again after an interruption. False on a write error.
bool write_all(int fd, const std::string& text);
// The whole content of the open file `fd`, which this closes. False on a read error.
bool read_all(int fd, std::string& bytes);

// Waits for the child `pid`, again after an interruption. Returns its exit status, 128 plus the
// signal that ended it, or -1 when it cannot be waited for.
int wait_for(pid_t pid);

// One answer from a host (read_answer).
struct Answer {
  std::size_t index = 0;
  bool saved = false;
  std::string tool_line, result;
};
// True with `answer` when `line`, from its last "#" on, is an answer for one of `images` images
// (an index below it, the result's length as said, no result unless saved); false when it is
// not one (cut, or not ours).
bool read_answer(const std::string& line, std::size_t images, Answer& answer);

#endif  // BILEVELIZE_TOOL_HOST_WIRE_H
