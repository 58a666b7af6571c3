// Huge pages off for the process, through prctl.
#include "tool/huge_pages.h"

#include <sys/prctl.h>

bool keep_off_huge_pages() { return prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0; }
