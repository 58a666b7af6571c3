// JPEG 2000 code streams (J2K) and files (JP2), decoded by OpenJPEG.
#include "tool/formats/format_rules.h"

// OpenJPEG reads past the end of whole JP2 files, and refuses cut code streams itself. Its
// coding has no useful bound on pixels per byte: a code block can be left empty.
FormatRules jpeg2000_rules() {
  FormatRules rules;
  rules.cut_sign = CutSign::kNone;
  return rules;
}
