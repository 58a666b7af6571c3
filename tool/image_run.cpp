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

bool decode_image(const char* path, ConfinedResult& result) {
  if (!run_confined(path, threshold_into_output, result)) return false;
  // Printed only now that the child has ended cleanly and its result is accepted, before the save.
  print_threshold_line(result.threshold);
  return true;
}

bool save_image_result(ConfinedResult& result, const char* output_name, PendingSaves* pending) {
  const bool saved = save_tiff_safely(result.image, output_name, pending);
  release_confined_result(result);
  return saved;
}
