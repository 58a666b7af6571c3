// Formats whose decoders never produce an 8-bit standard bitmap, so that the gate refuses every
// file of theirs: their pixels are never decoded.
//   KOALA  always a 4-bit 320 x 200 image (PluginKOALA.cpp: FreeImage_Allocate(..., 4))
//   WBMP   always 1-bit (PluginWBMP.cpp: FreeImage_Allocate(width, height, 1))
//   XBM    always 1-bit (PluginXBM.cpp: FreeImage_Allocate(width, height, 1))
//   G3     fax pages, always 1-bit
//   HDR    always FIT_RGBF;  EXR: FIT_FLOAT, FIT_RGBF or FIT_RGBAF;  PFM: FIT_FLOAT or FIT_RGBF
//   PCD    always 24-bit (PluginPCD.cpp: const unsigned bpp = 24)
//   RAW    24-bit, FIT_RGB16, or FIT_UINT16 for the unprocessed Bayer data (PluginRAW.cpp)
//   WebP   24- or 32-bit (PluginWebP.cpp: bpp = has_alpha ? 32 : 24)
#include "tool/formats/format_rules.h"

FormatLook other_kind_look(FileBytes&) {
  FormatLook look;
  look.can_decode_to_8bit = false;
  return look;
}
