// Every test program links this file.
//
// PoCL keeps the device code it generates at a kernel's first launch (LLVM
// modules owned by a small libpocl object) until the process ends, and never
// frees it. Those blocks belong to the OpenCL runtime, not to this program,
// so the leak checker of the sanitizer builds leaves them out. Any test that
// reaches a real device (the kernel tests, the audits' and solvers' device
// passes) needs this, not only the ones in this folder.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpocl.so\nleak:libLLVM\n";
}
