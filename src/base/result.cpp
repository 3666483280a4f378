// The package's library needs one translation unit; the result types are header-only.
#include "base/result.h"
