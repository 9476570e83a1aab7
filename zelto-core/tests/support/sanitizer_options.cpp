// Sanitizer settings of the test programs, built into them rather than passed
// in the environment, so that a test program run by hand reports as under
// ctest. Unused in a build without the sanitizer concerned.
extern "C" const char* __asan_default_options() { return "detect_leaks=1"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
