/* A stand-in for the library with its first two exports only, so that a host's loader must name the third as missing. */
#include "rmspi.h"

RMSPI_API int32_t RMSPI_CALL _Open(void) { return 0; }
RMSPI_API int32_t RMSPI_CALL _Close(void) { return 1; }
