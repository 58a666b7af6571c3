// Limits on the full decode: a no-op until a sandbox asks for them.
#include "tool/decode_limits.h"

void limit_decoding(std::uint64_t, std::uint64_t) {}
