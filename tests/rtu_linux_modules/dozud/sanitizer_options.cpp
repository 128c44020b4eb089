// The address sanitizer misreads the stack of a thread that is unwound by pthread_cancel unless
// it keeps fake stack frames (google/sanitizers#1399, #1669); the cancellation tests need that.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif
