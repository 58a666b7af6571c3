// JPEG XR images. Debian's build of the library reads their header, but its decoder refuses their
// pixels; the bound keeps a header that claims a huge picture from costing memory.
#include "tool/formats/expansion_bounds.h"
#include "tool/formats/file_bytes.h"
#include "tool/formats/format_rules.h"

FormatLook jxr_look(FileBytes& file) {
  FormatLook look;
  look.capacity = holds_at_most(times(file.size(), kJpegXrPixelsPerByte));
  return look;
}
