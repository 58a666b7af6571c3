// One image from file to result: the confined decode, then the checked save.
#include "tool/image_run.h"

#include "binarisation/binarisation.h"
#include "tool/decode_and_render.h"
#include "tool/interruption.h"
#include "tool/reporter.h"

void prepare_for_image_runs() {
  install_library_reporter();
  // Interrupted, the process leaves no decoding child and no temporary file behind.
  clean_up_on_termination_signals();
}

bool start_decode(const char* path, StartedChild& child) {
  return start_confined(path, threshold_into_output, child);
}

bool finish_decode(StartedChild& child, ConfinedResult& result) {
  if (!finish_confined(child, result)) return false;
  // Printed only now that the child has ended cleanly and its result is accepted, before the save.
  print_threshold_line(result.threshold);
  return true;
}

bool decode_image(const char* path, ConfinedResult& result) {
  StartedChild child;
  return start_decode(path, child) && finish_decode(child, result);
}

bool save_image_result(ConfinedResult& result, const char* output_name, PendingSaves* pending) {
  const bool saved = save_tiff_safely(result.image, output_name, pending);
  release_confined_result(result);
  return saved;
}
