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
  // Printed only now that the child has ended cleanly and its result is accepted, before the save;
  // for a source left to this process, once it is rendered.
  if (result.image != nullptr) print_threshold_line(result.threshold);
  return true;
}

bool render_decoded(ConfinedResult& result) {
  if (result.image != nullptr) return true;
  if (!render_confined_source(result)) return false;
  print_threshold_line(result.threshold);
  return true;
}

bool decode_image(const char* path, ConfinedResult& result) {
  StartedChild child;
  return start_decode(path, child) && finish_decode(child, result);
}

bool save_image_result(ConfinedResult& result, const char* output_name, PendingSaves* pending) {
  const bool saved =
      render_decoded(result) && save_tiff_safely(result.image, output_name, pending);
  release_confined_result(result);
  return saved;
}
