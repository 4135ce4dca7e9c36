// Every test program links this file.
//
// PoCL keeps the device code it generates at a kernel's first launch (LLVM
// modules owned by a small libpocl object) until the process ends, and never
// frees it. Those blocks belong to the OpenCL runtime, not to this program,
// so the leak checker of the sanitizer builds leaves them out. Any test that
// reaches a real device (the kernel tests, the audits' and solvers' device
// passes) needs this, not only the ones in this folder.
//
// Fontconfig and D-Bus, loaded by the Qt tests, keep their configuration, caches and connection
// for the life of the process in the same way.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpocl.so\nleak:libLLVM\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}

// The sanitizer runtime of this compiler (GCC 12's) records each block of
// dynamic thread-local storage a thread gets (a library's thread_local
// variables, e.g. the OpenCL loader's) for the leak checker's scan. It reads
// the block's bounds from a header older C libraries put in front of it
// whenever the block starts 16 bytes into a page; this C library allocates
// such blocks with plain malloc, so the 16 bytes before are the address
// sanitizer's own chunk header. A block that lands there (as the heap's
// layout happens to fall) is taken to start at a small number and span
// gigabytes, and the checker's tracer crashes at exit reading it ("Tracer
// caught signal 11"), after every test has passed. Any other block is
// recorded with size 0, so the record adds nothing to the scan: the blocks
// are heap chunks, reached from the thread's own storage like any other.
// The recording is left off; leaks are checked as before.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

#if defined(TESVO_DEVICE_TEST_PROGRAM)
// Programs that run kernels on the real device (label `opencl`) skip the
// leak checker's scan at exit: PoCL's worker threads are still alive then,
// and the checker's thread-stopping tracer crashes on them now and then
// ("Tracer caught signal 11") after every test has passed. Address and
// undefined-behaviour checks still run in these programs, and the host paths
// they share are leak-checked by the other test programs.
extern "C" int __lsan_is_turned_off();
extern "C" int __lsan_is_turned_off() { return 1; }
#endif
