// What the two sides of "bilevelize-folder --hosts" send each other, and the plumbing both use.
//
// What travels, one record per image each way, fields split by one space:
//   to a host              "<token> <index> <name in hex> <size> <the file's bytes>\n"
//   from a host            "#<token> <index> <kind> <line in hex> <size> <result in base64>\n"
// Each session reads its batch's records from a pipe of its own, which the command fills, and
// writes its answers to another, which the command reads. The token is the batch's own (its run's random token,
// its number, and a random secret of its own), so that an answer is taken only for an image sent
// in that batch. The kinds of answer:
// S (saved: the line is the threshold's, the result its TIFF), F (refused: the tool's line),
// R (the host could not take the image: the line says why) and M (the host could not read the
// record: the line says what was wrong; index "-" when it had none). Names and lines travel in
// hex, so that no shell, no ssh and no parallel ever has to quote them, and the image's bytes
// travel as they are, never a link to them.
// Answers travel in base64, so that no field of an answer holds "#" or a newline: a reader that
// loses its place finds the next answer at the next "#".
#ifndef BILEVELIZE_TOOL_HOST_WIRE_H
#define BILEVELIZE_TOOL_HOST_WIRE_H

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The longest token, the longest name (in bytes), the longest line of an answer (in bytes),
// and the largest image, that either side takes.
constexpr std::size_t kLongestToken = 128;
constexpr std::size_t kLongestName = 4096;
constexpr std::size_t kLongestAnswerLine = 2 * kLongestName + 256;
constexpr std::uint64_t kLargestImageBytes = std::uint64_t(1) << 40;

// The bytes a token is made of.
constexpr const char* kTokenBytes = "0123456789abcdef-";

// `bytes` as lowercase hex, two digits a byte.
std::string hex_encode(const std::string& bytes);
// The bytes that the lowercase hex digits `hex` stand for, into `bytes`. False, with `bytes`
// undefined, when `hex` has an odd length or a byte that is no such digit.
bool hex_decode(const std::string& hex, std::string& bytes);

// `bytes` in base64 (RFC 4648's alphabet, padded with "=").
std::string base64_encode(const std::string& bytes);
// The bytes that the padded base64 `text` stands for, appended to `bytes`. False, with `bytes`
// undefined, when its length is not a multiple of 4 or it holds a byte outside the alphabet.
bool base64_decode(const std::string& text, std::string& bytes);
// The length in base64 of `size` bytes.
std::uint64_t base64_length(std::uint64_t size);

// A name that may travel and be made on a host: relative, its parts split by "/" none empty,
// "." or "..", no NUL, at most kLongestName bytes.
bool is_relative_image_name(const std::string& name);

// Writes all of `text` on `fd`, again after an interruption. False on a write error.
bool write_all(int fd, const std::string& text);
// The whole content of the open file `fd`, which this closes. False on a read error.
bool read_all(int fd, std::string& bytes);

// The folder where this machine's (or a host's) private folders of a run go: $TMPDIR where it
// is set and not empty, else /tmp.
std::string temporary_folder();
// Makes the private folder "<parent>/<prefix>XXXXXX" (`parent` temporary_folder() when empty)
// and locks it (flock) for as long as the descriptor it returns (close-on-exec) stays open, here
// or in a child forked since: a folder that no run locks is abandoned (remove_abandoned_folders).
// Its path in `path`; -1 when it cannot be made or locked (nothing then left).
int make_private_folder(const std::string& prefix, std::string& path,
                        const std::string& parent = std::string());
// Removes, from the temporary folder open as `temporary_fd`, each folder of this user whose name
// begins with `prefix`, changed more than kAbandonedFolderSeconds ago and locked by no run, with
// all it holds: what a run that ended without cleaning up (killed with SIGKILL, say) left. The
// age spares a folder just made by a run that has yet to lock it.
constexpr long kAbandonedFolderSeconds = 10;
void remove_abandoned_folders(int temporary_fd, const std::string& prefix);
// Calls `visit` with the name of each entry of the folder open as `folder_fd` (which stays open,
// and is listed from its start), "." and ".." left out.
void for_each_entry(int folder_fd, const std::function<void(const char* name)>& visit);
// Removes the entry `name` of the folder open as `parent_fd`, and all it holds when it is a
// folder; symbolic links are removed, never followed.
void remove_tree(int parent_fd, const char* name);

// Waits for the child `pid`, again after an interruption. Returns its exit status, 128 plus the
// signal that ended it, or -1 when it cannot be waited for.
int wait_for(pid_t pid);

// Starts `command` with standard input from `input_fd` (-1: /dev/null) and standard output, and
// standard error too when `with_errors` (else /dev/null), into a new pipe whose reading end goes
// to `output_fd`; in a process group of its own when `own_group`. The pid, or -1.
pid_t start_program(const std::vector<std::string>& command, int input_fd, bool with_errors,
                    int& output_fd, bool own_group = false);

// From now on SIGINT, SIGTERM and SIGHUP first end the noted children of the run (GNU parallel
// and what it started, the feeder, the readers of shapes) and wait for them, with a deadline,
// then do what they did before (tool/interruption.h: the saver's files removed, the signal
// raised again).
void end_run_children_on_termination_signals();
// From now on, once the handler above has ended the run's children, it only notes the signal
// for run_stopped_by and returns, reads and waits going on, so that the run can put in place
// what came back before it ends by the signal (end_as_signalled, tool/interruption.h).
void stop_softly_after_ending_run_children();
// The ending signal that stopped the run so, or 0 while none has.
int run_stopped_by();
// Makes the ending signals wait (until sigprocmask restores `previous`), so that a child started
// meanwhile is noted before the handler looks for it.
void block_ending_signals(sigset_t& previous);
// In a child of the run: the ending signals do again what they did before the call above, and
// end it.
void leave_run_children_to_parent();
// Notes `pid` (a process group of its own when `group`) as a child to end; forgets it once
// reaped. At most 64 at a time.
void note_run_child(pid_t pid, bool group = false);
void forget_run_child(pid_t pid);

// The fields of a line, read from `stream` a byte at a time up to a bound, so that no line costs
// more memory than its bounds. A read that fails leaves the byte that made it fail unread (and
// false); at the end of the stream every read fails.
class WireReader {
 public:
  explicit WireReader(std::FILE* stream) : stream_(stream) {}
  // A field of 1 to `longest` bytes, each one of `allowed`, ended by `end` (read, not kept).
  bool field(std::string& text, std::size_t longest, const char* allowed, char end);
  // A decimal number of 1 to 19 digits, at most `most`, ended by `end`.
  bool number(std::uint64_t& value, std::uint64_t most, char end);
  // Exactly base64_length(`size`) bytes of base64 that stand for `size` bytes, each piece of at
  // most 48 KiB decoded given to `take` (which returns false to stop), then a newline.
  template <typename Take>
  bool base64_then_newline(std::uint64_t size, Take take);
  // Exactly `size` bytes, each piece of at most 64 KiB given to `take` (which returns false to
  // stop), then a newline.
  template <typename Take>
  bool bytes_then_newline(std::uint64_t size, Take take);
  // The byte `wanted`, read; false, and nothing read, when the next byte is another.
  bool byte(char wanted);
  // True at the end of the stream.
  bool at_end();
  // Skips to just after the next newline, or to the end of the stream.
  void skip_line();
  // Skips to just after the next `wanted`; false at the end of the stream before one.
  bool skip_past(char wanted);

 private:
  bool base64_piece(std::uint64_t length, std::string& bytes);
  std::FILE* stream_;
};

template <typename Take>
bool WireReader::base64_then_newline(std::uint64_t size, Take take) {
  std::uint64_t left = base64_length(size), decoded = 0;
  std::string bytes;
  while (left > 0) {
    const std::uint64_t piece = left < 65536 ? left : 65536;
    if (!base64_piece(piece, bytes)) return false;
    decoded += bytes.size();
    if (decoded > size || !take(bytes)) return false;
    left -= piece;
  }
  return decoded == size && byte('\n');
}

template <typename Take>
bool WireReader::bytes_then_newline(std::uint64_t size, Take take) {
  std::string bytes;
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t piece = std::size_t(left < 65536 ? left : 65536);
    bytes.resize(piece);
    if (std::fread(&bytes[0], 1, piece, stream_) != piece || !take(bytes)) return false;
    left -= piece;
  }
  return byte('\n');
}

#endif  // BILEVELIZE_TOOL_HOST_WIRE_H
