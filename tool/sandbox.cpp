// The confined run as the parent sees it: the input opened, the shared memory mapped, the child
// started (tool/child_start.h) and waited for (tool/child_wait.h), and its output taken over once
// the hand-over block (tool/hand_over.h) adds up.
#include "tool/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "binarisation/binarisation.h"
#include "tool/checked_io.h"
#include "tool/child_heap.h"
#include "tool/child_wait.h"
#include "tool/decode_limits.h"
#include "tool/interruption.h"
#include "tool/loader.h"
#include "tool/size_limits.h"

// Valgrind cannot run a filtered process (it does not know the call that installs a filter), so
// under valgrind the child goes without one, as on a kernel that refuses filters, and with limits
// fitted to valgrind's pace.
#include "tool/under_valgrind.h"

namespace {

// The output can take at most an eighth of what the process can still have: the source needs
// eight times as much. Only the pages the child touches ever take memory.
constexpr std::uint64_t kLargestSharedOutput = std::uint64_t(1) << 40;

// Takes over the child's output, which the hand-over block says is complete.
bool take_output(const HandOver& hand_over, void* shared, std::size_t shared_size,
                 ConfinedResult& result) {
  BYTE* bits = static_cast<BYTE*>(shared) + hand_over_bytes();
  FIBITMAP* image =
      FreeImage_ConvertFromRawBitsEx(FALSE, bits, FIT_BITMAP, int(hand_over.width),
                                     int(hand_over.height), int(hand_over.pitch), 1, 0, 0, 0);
  if (image == nullptr) return false;
  set_black_and_white_palette(image);
  FreeImage_SetDotsPerMeterX(image, hand_over.dots_per_meter_x);
  FreeImage_SetDotsPerMeterY(image, hand_over.dots_per_meter_y);
  result.image = image;
  result.threshold = hand_over.threshold;
  result.lines_lost = hand_over.lines_lost != 0;
  result.shared = shared;
  result.shared_size = shared_size;
  return true;
}

// Takes over the source that the hand-over block says the child left in the child heap, which
// this process holds from now on until render_confined_source.
bool take_source(const HandOver& hand_over, ConfinedResult& result) {
  const ChildHeap heap = child_heap();
  if (heap.base == nullptr || !hand_over_describes_source(hand_over, heap.size)) return false;
  HandedSource& source = result.source;
  source.first_row = static_cast<const std::uint8_t*>(heap.base) + hand_over.source_offset;
  source.width = hand_over.width;
  source.height = hand_over.height;
  source.pitch = hand_over.pitch;
  source.dots_per_meter_x = hand_over.dots_per_meter_x;
  source.dots_per_meter_y = hand_over.dots_per_meter_y;
  source.heap = heap.base;
  hold_child_heap();
  result.lines_lost = hand_over.lines_lost != 0;
  return true;
}

// Where render_confined_source renders, kept from one image to the next while its outputs are at
// most kLargestRenderRoom bytes: memory that no child is forked with (MADV_DONTFORK), so that the
// fork of the next image's child, which runs while this process renders, neither shares it nor
// makes each of its pages fault again when it is written, as the C library's memory would. In
// use while the result rendered there is held (until release_confined_result).
constexpr std::size_t kLargestRenderRoom = std::size_t(16) << 20;
struct RenderRoom {
  void* base = nullptr;
  std::size_t size = 0;
  pid_t owner = 0;  // the process that mapped it: a process forked from it has none
  bool in_use = false;
};
RenderRoom render_room;

// A 1-bit bitmap of `width` x `height`, all zeros, over the render room; nullptr when the room is
// in use, too small for it and cannot grow, or it is larger than kLargestRenderRoom.
FIBITMAP* bitmap_in_render_room(std::uint32_t width, std::uint32_t height) {
  if (render_room.owner != getpid()) render_room = RenderRoom();
  const std::uint64_t pitch = bitmap_pitch(width, 1);
  const std::uint64_t bytes = pitch * height;
  if (render_room.in_use || bytes > kLargestRenderRoom) return nullptr;
  if (bytes > render_room.size) {
    if (render_room.base != nullptr) munmap(render_room.base, render_room.size);
    render_room = RenderRoom();
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t size = (bytes + page - 1) / page * page;
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (madvise(base, size, MADV_DONTFORK) != 0) {
      munmap(base, size);
      return nullptr;
    }
    render_room = {base, size, getpid(), false};
  } else {
    std::memset(render_room.base, 0, bytes);
  }
  FIBITMAP* image =
      FreeImage_ConvertFromRawBitsEx(FALSE, static_cast<BYTE*>(render_room.base), FIT_BITMAP,
                                     int(width), int(height), int(pitch), 1, 0, 0, 0);
  render_room.in_use = image != nullptr;
  return image;
}

}  // namespace

bool start_confined(const char* path, ConfinedWork work, StartedChild& child) {
  child = StartedChild();
  child.path = path;
  std::FILE* input = open_input_file(path);
  struct stat input_status;
  if (input == nullptr || !descriptor_status(fileno(input), input_status)) {
    if (input != nullptr) std::fclose(input);
    print_not_found(path);
    return false;
  }
  child.file_size = std::uint64_t(input_status.st_size);
  // The system's memory is read once, for both figures: mapping the output and readying the
  // child's heap change this process's address space and take none of the system's memory (a
  // heap's clearing may give some back, which the child's figure then leaves out).
  const std::uint64_t system_memory = system_memory_headroom();
  const std::uint64_t output_room =
      std::min(memory_available_within(system_memory) / 8, kLargestSharedOutput);
  const std::size_t page = hand_over_bytes();
  const std::size_t shared_size = page + (output_room + page - 1) / page * page;
  void* shared = mmap(nullptr, shared_size, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  int errors[2] = {-1, -1};
  if (shared == MAP_FAILED || pipe2(errors, O_CLOEXEC) != 0) {
    if (shared != MAP_FAILED) munmap(shared, shared_size);
    std::fclose(input);
    print_too_large(path);
    return false;
  }
  // Neither process dumps the output, which may be gigabytes.
  madvise(shared, shared_size, MADV_DONTDUMP);
  // The child's large blocks go to pages that earlier children used, cleared.
  ready_child_heap();
  // The child's figure, measured here with the output and the child's heap mapped (and without
  // the heap it unmaps): the same address space for every image of a job, and the same /proc and
  // /sys, which the child would read at the cost of faulting in all the code that reads them
  // afresh; only the address space is read again. A child with a heap takes its bitmap
  // from it, so what huge pages the system offers is read only for one without.
  const std::uint64_t memory_for_child =
      memory_available_within(system_memory, child_heap_bytes_left_by_child());
  const HugePageRoom huge_pages =
      child_heap().base == nullptr ? read_huge_page_room() : HugePageRoom();
  std::fflush(stdout);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0)
    run_child(path, input, work, shared, shared_size, errors[1], parent, memory_for_child,
              huge_pages);
  if (pid > 0) {
    note_decoding_child(pid);
    // The new child otherwise waits behind a parent that goes on working (a folder job saves the
    // image before while it decodes), often for milliseconds; this lets it start at once.
    sched_yield();
  }
  std::fclose(input);
  close(errors[1]);
  fcntl(errors[0], F_SETFL, O_NONBLOCK);
  child.pid = pid;
  child.errors_fd = errors[0];
  child.shared = shared;
  child.shared_size = shared_size;
  return true;
}

bool finish_confined(StartedChild& child, ConfinedResult& result) {
  const char* path = child.path.c_str();
  void* const shared = child.shared;
  const std::size_t shared_size = child.shared_size;
  std::string child_errors;
  int status = 0;
  const bool ended =
      child.pid > 0 &&
      wait_for_child(child.pid, child.errors_fd,
                     most_decode_cpu_seconds(child.file_size, RUNNING_ON_VALGRIND), child_errors,
                     status);
  note_decoding_child(0);  // reaped, or never started
  close(child.errors_fd);
#if BILEVELIZE_SANITIZER_REPORTS
  // A sanitizer's report about the project's own code is a fault to fix; one about the image
  // library is part of the fault that the child contained. Nothing else of the channel is shown.
  if (sanitizer_report_is_own(child_errors, program_path()))
    std::fputs(child_errors.c_str(), stderr);
#endif

  const bool exited = ended && WIFEXITED(status) && WEXITSTATUS(status) == kChildEnded;
  result.stopped_looping_decoder =
      ended && WIFEXITED(status) && WEXITSTATUS(status) == kChildStoppedLoopingDecoder;
  // The child is gone: the block no longer changes, and is judged as a copy.
  const HandOver hand_over = *static_cast<const HandOver*>(shared);
  result.confinement_gaps = hand_over.confinement_gaps;
#if BILEVELIZE_SANITIZER_REPORTS
  note_confinement_gaps(hand_over.confinement_gaps);
#endif
  if (exited && hand_over_describes_output(hand_over, shared_size - hand_over_bytes()) &&
      take_output(hand_over, shared, shared_size, result)) {
    return true;
  }
  munmap(shared, shared_size);
  if (exited && take_source(hand_over, result)) return true;
  if (!(exited && hand_over.outcome == kHandOverRefused)) print_not_found(path);
  return false;
}

bool run_confined(const char* path, ConfinedWork work, ConfinedResult& result) {
  StartedChild child;
  return start_confined(path, work, child) && finish_confined(child, result);
}

bool render_confined_source(ConfinedResult& result) {
  HandedSource& source = result.source;
  if (source.first_row == nullptr) return result.image != nullptr;
  FIBITMAP* output = bitmap_in_render_room(source.width, source.height);
  if (output == nullptr) output = FreeImage_Allocate(int(source.width), int(source.height), 1);
  if (output != nullptr) {
    result.threshold =
        draw_bilevel_rows(source.first_row, source.width, source.height, source.pitch, output);
    FreeImage_SetDotsPerMeterX(output, source.dots_per_meter_x);
    FreeImage_SetDotsPerMeterY(output, source.dots_per_meter_y);
    result.image = output;
  } else {
    print_no_output_memory_line();
  }
  give_back_child_heap(source.heap);
  source = HandedSource();
  return output != nullptr;
}

void release_confined_result(ConfinedResult& result) {
  if (result.source.heap != nullptr) give_back_child_heap(result.source.heap);
  if (result.image != nullptr && render_room.in_use && render_room.owner == getpid() &&
      FreeImage_GetBits(result.image) == render_room.base) {
    render_room.in_use = false;
  }
  if (result.image != nullptr) FreeImage_Unload(result.image);
  if (result.shared != nullptr) munmap(result.shared, result.shared_size);
  result = ConfinedResult();
}
