/* The shared library's own translation unit; every export lives in the core archive. */
typedef int rmspi_exports_anchor;
