// Checks that keep files away from known faults in the image library's own decoders: inputs that
// would make a decoder read or write outside its buffers, or that a decoder would take for whole
// although they are cut short, are refused as damaged before it runs.
#ifndef BILEVELIZE_LIBRARY_GUARDS_H
#define BILEVELIZE_LIBRARY_GUARDS_H

#include <FreeImage.h>

#include "tool/checked_io.h"

// False when the file behind `input`, identified as `format`, is malformed in a way that the
// library's decoder for that format does not survive, or does not notice. May read `input`
// anywhere; the caller rewinds it.
bool decoder_can_take(FREE_IMAGE_FORMAT format, CheckedStream& input);

#endif  // BILEVELIZE_LIBRARY_GUARDS_H
