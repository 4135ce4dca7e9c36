/* A scripted OpenCL runtime for probe and launcher tests. The test configures platforms,
   devices and a failing step through the fakecl_* functions (it opens this
   library itself; the backend's dlopen of the same path shares the instance)
   and reads back what the backend created and released. */

#define CL_TARGET_OPENCL_VERSION 120
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Plays an OpenCL runtime out of static tables, so that a test decides what the backend finds and
   can see what it did. A test calls fakecl_reset first, adds devices, may name a step to fail, and
   then lets the backend make its cl* calls, which check arguments, note sizes, flags and counts,
   and hand out handles. No kernel code runs: an enqueue looks up the buffers bound as arguments
   and writes fixed patterns into them, which later reads copy out. The state is shared by the
   whole process, and the fakecl_* getters read it back. */
#define MAX_PLATFORMS 4
#define MAX_DEVICES 8

struct _cl_platform_id { int index; };
struct _cl_device_id {
  int platform;
  cl_device_type type;
  char name[128];
  size_t nameSize; /* bytes reported, including padding */
  char vendor[64];
  char driver[64];
  char extensions[256];
  cl_uint units;
  cl_uint clock;
  cl_ulong mem;
  cl_ulong maxAlloc;
  /* When set, clGetDeviceInfo fails the numeric queries, while the strings and the device type
     still succeed. */
  int failNumeric;
};
struct _cl_context { int unused; };
struct _cl_command_queue { int unused; };
struct _cl_program { int unused; };
/* The index is the creation order, 0 to 3. It picks the row of argBytes and argSizes and decides
   what an enqueue writes. */
struct _cl_kernel { int index; };
struct _cl_mem {
  size_t size;
  cl_mem_flags flags;
  unsigned char* data;
};

/* Launch bookkeeping. Updated with atomics: if launches ever overlapped, the
   counts must still be exact for the test to see it. */
#define MAX_ARGS 16
static int launchCalls;     /* buffer creations, argument sets, enqueues, reads */
static int buffersCreated, buffersReleased, buffersLive;
static int enqueues, overlappingEnqueues, reads;
static size_t lastGlobalSize, lastReadBytes;
static size_t bufferSizes[64];
static cl_mem_flags bufferFlags[64];
/* The first index is the kernel, the second the argument position. Eight bytes hold an int or, on
   a 64-bit host, a cl_mem handle; argSizes tells the two apart. */
static unsigned char argBytes[4][MAX_ARGS][8];
static size_t argSizes[4][MAX_ARGS];
static int scriptedViolationCount;
static int enqueueSleepMicros;

static struct _cl_platform_id platforms[MAX_PLATFORMS];
static int platformCount;
/* Platform indexes start at 0, so -1 matches none and no query fails. */
static int failDeviceIdsOnPlatform = -1;
static struct _cl_device_id devices[MAX_DEVICES];
static int deviceCount;
static char failStep[32];
static struct _cl_context context;
static struct _cl_command_queue queue;
static struct _cl_program program;
static struct _cl_kernel kernels[4];
static int kernelsCreated;
static char kernelNames[4][64];
static char buildOptions[128];
static size_t programLength;
/* The platform handle as an integer, just as it came in the property list; fakecl_count turns it
   back into an index. */
static cl_context_properties contextPlatform;
static cl_device_id contextDevice;
static int releasedKernels, releasedPrograms, releasedQueues, releasedContexts;

/* --- configuration and inspection, called by the test --- */

void fakecl_reset(int numPlatforms) {
  /* fakecl_add_device relies on these zeros: it copies at most size - 1 characters of a string, so
     a string that was cut ends at the zero left here. */
  memset(devices, 0, sizeof devices);
  deviceCount = 0;
  platformCount = numPlatforms;
  for (int i = 0; i < MAX_PLATFORMS; ++i) platforms[i].index = i;
  failDeviceIdsOnPlatform = -1;
  failStep[0] = '\0';
  /* The entries of kernels[] keep their index, so a kernel handle obtained before the reset can
     still be launched. Only the numbering of new kernels starts again. */
  kernelsCreated = 0;
  memset(kernelNames, 0, sizeof kernelNames);
  buildOptions[0] = '\0';
  programLength = 0;
  contextPlatform = 0;
  contextDevice = NULL;
  releasedKernels = releasedPrograms = releasedQueues = releasedContexts = 0;
  /* Buffers are not freed here. Reset only while none is alive, or a later release takes
     buffersLive to -1 and upsets the check in clEnqueueNDRangeKernel. */
  launchCalls = buffersCreated = buffersReleased = buffersLive = 0;
  enqueues = overlappingEnqueues = reads = 0;
  lastGlobalSize = lastReadBytes = 0;
  memset(bufferSizes, 0, sizeof bufferSizes);
  memset(bufferFlags, 0, sizeof bufferFlags);
  memset(argBytes, 0, sizeof argBytes);
  memset(argSizes, 0, sizeof argSizes);
  scriptedViolationCount = 0;
  enqueueSleepMicros = 0;
}

/* What the audit "kernel" reports as its violation count; and a pause inside
   every enqueue, to widen the window in which concurrent launches could meet. */
void fakecl_script_launch(int violationCount, int sleepMicros) {
  scriptedViolationCount = violationCount;
  enqueueSleepMicros = sleepMicros;
}

/* An int argument of kernel k as last set (0 when unset or not 4 bytes). */
int fakecl_int_arg(int k, int index) {
  int v = 0;
  if (argSizes[k][index] == sizeof v) memcpy(&v, argBytes[k][index], sizeof v);
  return v;
}

unsigned long fakecl_buffer_size(int i) { return (unsigned long)bufferSizes[i]; }
unsigned long long fakecl_buffer_flags(int i) { return (unsigned long long)bufferFlags[i]; }
unsigned long fakecl_global_size(void) { return (unsigned long)lastGlobalSize; }
unsigned long fakecl_last_read_bytes(void) { return (unsigned long)lastReadBytes; }

/* nameExtraNuls: extra NUL bytes reported after the name's own terminator. */
void fakecl_add_device(int platform, unsigned long long type, const char* name, int nameExtraNuls,
                       const char* vendor, const char* driver, unsigned units, unsigned clock,
                       unsigned long long mem, unsigned long long maxAlloc, const char* extensions,
                       int failNumeric) {
  /* Devices are numbered from 0 in the order they are added, and fakecl_count("contextDevice")
     reports that number. At most MAX_DEVICES may be added between two resets. */
  struct _cl_device_id* d = &devices[deviceCount++];
  d->platform = platform;
  d->type = (cl_device_type)type;
  /* Stopping at 112 characters leaves 16 zero bytes, one for the terminator and up to 15 for
     nameExtraNuls. A name of 3 characters with 2 extra NULs gives a nameSize of 3 + 1 + 2 = 6. */
  strncpy(d->name, name, sizeof d->name - 16);
  d->nameSize = strlen(d->name) + 1 + (size_t)nameExtraNuls;
  strncpy(d->vendor, vendor, sizeof d->vendor - 1);
  strncpy(d->driver, driver, sizeof d->driver - 1);
  strncpy(d->extensions, extensions, sizeof d->extensions - 1);
  d->units = units;
  d->clock = clock;
  d->mem = mem;
  d->maxAlloc = maxAlloc;
  d->failNumeric = failNumeric;
}

void fakecl_fail_device_ids_on(int platform) { failDeviceIdsOnPlatform = platform; }

/* Set-up: "context", "queue", "program", "build", "kernel0" .. "kernel3".
   Launches: "buffer<N>" (the N-th buffer creation since the reset), "arg",
   "enqueue", "read<N>" (the N-th read since the reset). */
void fakecl_fail_at(const char* step) {
  /* Holds one step at a time: a second call replaces the first. The whole name must match, so
     "buffer1" does not also fail the creation numbered 10. */
  strncpy(failStep, step, sizeof failStep - 1);
  failStep[sizeof failStep - 1] = '\0';
}

/* The two context entries give an index instead of a count, or -1 when no known handle was
   recorded. An unknown name also gives -1, so a misspelt one does not pass for a count of 0. */
int fakecl_count(const char* what) {
  if (strcmp(what, "kernelsCreated") == 0) return kernelsCreated;
  if (strcmp(what, "releasedKernels") == 0) return releasedKernels;
  if (strcmp(what, "releasedPrograms") == 0) return releasedPrograms;
  if (strcmp(what, "releasedQueues") == 0) return releasedQueues;
  if (strcmp(what, "releasedContexts") == 0) return releasedContexts;
  if (strcmp(what, "launchCalls") == 0) return __atomic_load_n(&launchCalls, __ATOMIC_SEQ_CST);
  if (strcmp(what, "buffersCreated") == 0) return buffersCreated;
  if (strcmp(what, "buffersReleased") == 0) return buffersReleased;
  if (strcmp(what, "buffersLive") == 0) return buffersLive;
  if (strcmp(what, "enqueues") == 0) return enqueues;
  if (strcmp(what, "overlappingEnqueues") == 0) return overlappingEnqueues;
  if (strcmp(what, "reads") == 0) return reads;
  if (strcmp(what, "contextPlatform") == 0) {
    for (int i = 0; i < MAX_PLATFORMS; ++i) {
      if (contextPlatform == (cl_context_properties)&platforms[i]) return i;
    }
    return -1;
  }
  if (strcmp(what, "contextDevice") == 0) {
    for (int i = 0; i < deviceCount; ++i) {
      if (contextDevice == &devices[i]) return i;
    }
    return -1;
  }
  return -1;
}

const char* fakecl_kernel_name(int i) { return kernelNames[i]; }
const char* fakecl_build_options(void) { return buildOptions; }
unsigned long fakecl_program_length(void) { return (unsigned long)programLength; }

/* --- the OpenCL entry points --- */

static int failing(const char* step) { return strcmp(failStep, step) == 0; }

cl_int clGetPlatformIDs(cl_uint num_entries, cl_platform_id* out, cl_uint* num_platforms) {
  /* Written before the result is decided, so a caller sees a count of 0 even though the call then
     fails for want of platforms. */
  if (num_platforms) *num_platforms = (cl_uint)platformCount;
  if (out) {
    for (cl_uint i = 0; i < num_entries && (int)i < platformCount; ++i) out[i] = &platforms[i];
  }
  return platformCount == 0 ? CL_INVALID_VALUE : CL_SUCCESS;
}

cl_int clGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint num_entries,
                      cl_device_id* out, cl_uint* num_devices) {
  /* Returns before num_devices is written, so the caller's variable keeps whatever it held. */
  if (platform->index == failDeviceIdsOnPlatform) return CL_INVALID_PLATFORM;
  cl_uint n = 0;
  for (int i = 0; i < deviceCount; ++i) {
    /* Types are bit masks and one common bit is enough: a query for GPU or CPU devices finds a
       device that is either. */
    if (devices[i].platform != platform->index || (devices[i].type & type) == 0) continue;
    if (out && n < num_entries) out[n] = &devices[i];
    /* Counts matches beyond num_entries too, so a first call without an output array learns the
       total. */
    ++n;
  }
  if (num_devices) *num_devices = n;
  return n == 0 ? CL_DEVICE_NOT_FOUND : CL_SUCCESS;
}

static cl_int copyInfo(const void* src, size_t srcSize, size_t size, void* value, size_t* sizeRet) {
  /* The needed size is reported even when the buffer proves too small, which serves callers that
     ask for the size first and the value second. */
  if (sizeRet) *sizeRet = srcSize;
  if (value) {
    if (size < srcSize) return CL_INVALID_VALUE;
    memcpy(value, src, srcSize);
  }
  return CL_SUCCESS;
}

cl_int clGetDeviceInfo(cl_device_id d, cl_device_info param, size_t size, void* value,
                       size_t* sizeRet) {
  switch (param) {
    case CL_DEVICE_NAME:
      /* Uses nameSize instead of strlen so that the padding NULs reach the caller, who has to
         strip them to get the plain name. */
      return copyInfo(d->name, d->nameSize, size, value, sizeRet);
    case CL_DEVICE_VENDOR:
      return copyInfo(d->vendor, strlen(d->vendor) + 1, size, value, sizeRet);
    case CL_DRIVER_VERSION:
      return copyInfo(d->driver, strlen(d->driver) + 1, size, value, sizeRet);
    case CL_DEVICE_EXTENSIONS:
      return copyInfo(d->extensions, strlen(d->extensions) + 1, size, value, sizeRet);
    case CL_DEVICE_TYPE:
      return copyInfo(&d->type, sizeof d->type, size, value, sizeRet);
    default:
      break;
  }
  if (d->failNumeric) {
    /* A misbehaving driver: scribbles on the output, then reports failure. */
    if (value) memset(value, 0x5a, size);
    return CL_INVALID_VALUE;
  }
  switch (param) {
    case CL_DEVICE_MAX_COMPUTE_UNITS:
      return copyInfo(&d->units, sizeof d->units, size, value, sizeRet);
    case CL_DEVICE_MAX_CLOCK_FREQUENCY:
      return copyInfo(&d->clock, sizeof d->clock, size, value, sizeRet);
    case CL_DEVICE_GLOBAL_MEM_SIZE:
      return copyInfo(&d->mem, sizeof d->mem, size, value, sizeRet);
    case CL_DEVICE_MAX_MEM_ALLOC_SIZE:
      return copyInfo(&d->maxAlloc, sizeof d->maxAlloc, size, value, sizeRet);
    default:
      return CL_INVALID_VALUE;
  }
}

cl_context clCreateContext(const cl_context_properties* properties, cl_uint num_devices,
                           const cl_device_id* devs,
                           void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*),
                           void* user_data, cl_int* err) {
  (void)user_data;
  /* Only a list of exactly one pair is recorded: the property name, the platform handle and the
     closing 0. */
  if (properties && properties[0] == CL_CONTEXT_PLATFORM && properties[2] == 0) {
    contextPlatform = properties[1];
  }
  /* Recorded ahead of the failure check, so a test can still ask which device was chosen when the
     context step is scripted to fail. */
  if (num_devices == 1 && devs) contextDevice = devs[0];
  if (failing("context") || notify != NULL) {
    *err = CL_OUT_OF_RESOURCES;
    return NULL;
  }
  *err = CL_SUCCESS;
  return &context;
}

cl_command_queue clCreateCommandQueue(cl_context c, cl_device_id d, cl_command_queue_properties p,
                                      cl_int* err) {
  (void)d;
  if (failing("queue") || c != &context || p != 0) {
    *err = CL_OUT_OF_RESOURCES;
    return NULL;
  }
  *err = CL_SUCCESS;
  return &queue;
}

cl_program clCreateProgramWithSource(cl_context c, cl_uint count, const char** strings,
                                     const size_t* lengths, cl_int* err) {
  (void)strings;
  /* Insists on a single string with an explicit length, because programLength is taken from that
     length and the text itself is not looked at. */
  if (failing("program") || c != &context || count != 1 || lengths == NULL) {
    *err = CL_OUT_OF_RESOURCES;
    return NULL;
  }
  programLength = lengths[0];
  *err = CL_SUCCESS;
  return &program;
}

cl_int clBuildProgram(cl_program p, cl_uint n, const cl_device_id* devs, const char* options,
                      void(CL_CALLBACK* notify)(cl_program, void*), void* user_data) {
  (void)p; (void)n; (void)devs; (void)user_data;
  /* Kept even if the build then fails. The last byte of buildOptions is left alone and stays zero,
     which ends a string that was cut. */
  if (options) strncpy(buildOptions, options, sizeof buildOptions - 1);
  if (notify != NULL) return CL_INVALID_VALUE;
  return failing("build") ? CL_BUILD_PROGRAM_FAILURE : CL_SUCCESS;
}

cl_int clGetProgramBuildInfo(cl_program p, cl_device_id d, cl_program_build_info param,
                             size_t size, void* value, size_t* sizeRet) {
  (void)p; (void)d; (void)param; (void)size; (void)value; (void)sizeRet;
  /* Fails whatever is asked, so after a scripted build failure the caller has to manage without a
     log. */
  return CL_INVALID_VALUE;
}

cl_kernel clCreateKernel(cl_program p, const char* name, cl_int* err) {
  char step[16] = "kernel0";
  /* Replaces the digit: with two kernels created the step is "kernel2". A failed creation does not
     advance the count, so a retry meets the same step name. */
  step[6] = (char)('0' + kernelsCreated);
  if (p != &program || kernelsCreated >= 4 || failing(step)) {
    *err = CL_INVALID_KERNEL_NAME;
    return NULL;
  }
  strncpy(kernelNames[kernelsCreated], name, sizeof kernelNames[0] - 1);
  kernels[kernelsCreated].index = kernelsCreated;
  *err = CL_SUCCESS;
  return &kernels[kernelsCreated++];
}

static void countCall(void) { __atomic_add_fetch(&launchCalls, 1, __ATOMIC_SEQ_CST); }

/* "buffer<N>": the N-th buffer creation since the reset fails. */
static int failingNth(const char* prefix, int n) {
  char step[32];
  snprintf(step, sizeof step, "%s%d", prefix, n);
  return failing(step);
}

cl_mem clCreateBuffer(cl_context c, cl_mem_flags f, size_t s, void* h, cl_int* err) {
  countCall();
  /* The atomic add gives each creation its own number even if threads overlap. Numbers start at 0,
     so "buffer0" fails the first creation. */
  const int n = __atomic_fetch_add(&buffersCreated, 1, __ATOMIC_SEQ_CST);
  if (n < 64) {
    bufferSizes[n] = s;
    bufferFlags[n] = f;
  }
  /* The copy flag and a host pointer must come together, as OpenCL demands; one without the other
     is refused, and so is a size of 0. */
  if (c != &context || s == 0 || failingNth("buffer", n) ||
      ((f & CL_MEM_COPY_HOST_PTR) != 0) != (h != NULL)) {
    /* Takes the failed creation out of the count, so buffersCreated is the number of buffers
       handed out. With "buffer3" failing, a test reads 3. */
    __atomic_fetch_sub(&buffersCreated, 1, __ATOMIC_SEQ_CST);
    *err = CL_MEM_OBJECT_ALLOCATION_FAILURE;
    return NULL;
  }
  cl_mem m = calloc(1, sizeof *m);
  m->size = s;
  m->flags = f;
  m->data = calloc(1, s);
  if (h != NULL) memcpy(m->data, h, s);
  __atomic_add_fetch(&buffersLive, 1, __ATOMIC_SEQ_CST);
  *err = CL_SUCCESS;
  return m;
}
cl_int clEnqueueWriteBuffer(cl_command_queue q, cl_mem b, cl_bool bl, size_t o, size_t s,
                            const void* p, cl_uint n, const cl_event* w, cl_event* e) {
  (void)q; (void)b; (void)bl; (void)o; (void)s; (void)p; (void)n; (void)w; (void)e;
  return CL_INVALID_VALUE;
}
cl_int clEnqueueReadBuffer(cl_command_queue q, cl_mem b, cl_bool bl, size_t o, size_t s, void* p,
                           cl_uint n, const cl_event* w, cl_event* e) {
  (void)n; (void)w; (void)e;
  countCall();
  /* Counted before the checks, so a refused read uses up its number as well. "read0" is the first
     read. */
  const int index = reads++;
  /* Only blocking reads are accepted, since the copy happens right here and the data is complete
     on return. A range past the end of the buffer is refused. */
  if (q != &queue || !bl || failingNth("read", index) || o + s > b->size) return CL_INVALID_VALUE;
  memcpy(p, b->data + o, s);
  lastReadBytes = s;
  return CL_SUCCESS;
}
cl_int clSetKernelArg(cl_kernel k, cl_uint i, size_t s, const void* v) {
  countCall();
  if (i >= MAX_ARGS || s > 8 || failing("arg")) return CL_INVALID_ARG_INDEX;
  /* Copies the value, as OpenCL does, so the caller's variable may go away before the enqueue. */
  memcpy(argBytes[k->index][i], v, s);
  argSizes[k->index][i] = s;
  return CL_SUCCESS;
}
/* Recovers the buffer handle bound to an argument. It gives NULL when the stored size is not that
   of a handle, and the enqueue then skips that output. */
static cl_mem memArg(int k, int i) {
  cl_mem m = NULL;
  if (argSizes[k][i] == sizeof m) memcpy(&m, argBytes[k][i], sizeof m);
  return m;
}
cl_int clEnqueueNDRangeKernel(cl_command_queue q, cl_kernel k, cl_uint dims, const size_t* off,
                              const size_t* global, const size_t* local, cl_uint n,
                              const cl_event* w, cl_event* e) {
  (void)n; (void)w; (void)e;
  countCall();
  ++enqueues;
  /* Every buffer alive now must belong to this launch: the audit launch
     creates 8, the raster launch 5. */
  const int expected = k->index == 3 ? 8 : k->index == 2 ? 5 : -1;
  /* Live buffers are counted before and after the pause, so a launch that starts during the pause
     is caught too. If a raster launch has its 5 buffers and another thread has made 2, the count
     is 7 and one overlap is noted. */
  const int liveBefore = __atomic_load_n(&buffersLive, __ATOMIC_SEQ_CST);
  if (enqueueSleepMicros > 0) {
    struct timespec pause = {0, (long)enqueueSleepMicros * 1000L};
    nanosleep(&pause, NULL);
  }
  if (expected >= 0 && (liveBefore != expected ||
                        __atomic_load_n(&buffersLive, __ATOMIC_SEQ_CST) != expected)) {
    __atomic_add_fetch(&overlappingEnqueues, 1, __ATOMIC_SEQ_CST);
  }
  /* Comes after the overlap check, so a launch that fails here has still been counted and checked.
     Only one dimension with no offset and no local size is accepted. */
  if (q != &queue || dims != 1 || off != NULL || local != NULL || failing("enqueue")) {
    return CL_INVALID_WORK_DIMENSION;
  }
  lastGlobalSize = global[0];
  if (k->index == 3) {
    /* The audit: every end anchored, the scripted count, pairs (p, p + 1). */
    cl_mem anchored = memArg(3, 9), counter = memArg(3, 10), pairs = memArg(3, 11);
    for (size_t i = 0; anchored && i < anchored->size / sizeof(int); ++i) ((int*)anchored->data)[i] = 3;
    if (counter) memcpy(counter->data, &scriptedViolationCount, sizeof(int));
    /* Neighbouring ints form a pair: elements 0 to 5 become 0, 1, 1, 2, 2, 3, that is (0, 1), (1,
       2), (2, 3). The whole buffer is filled, whatever the scripted count. */
    for (size_t i = 0; pairs && i < pairs->size / sizeof(int); ++i) {
      ((int*)pairs->data)[i] = (int)(i / 2 + i % 2);
    }
  } else if (k->index == 2) {
    /* Cells and vias get different values, so a launcher that swapped the two outputs would show
       it. */
    cl_mem cells = memArg(2, 10), vias = memArg(2, 11);
    for (size_t i = 0; cells && i < cells->size / sizeof(int); ++i) ((int*)cells->data)[i] = 7;
    for (size_t i = 0; vias && i < vias->size / sizeof(int); ++i) ((int*)vias->data)[i] = 9;
  }
  return CL_SUCCESS;
}
cl_int clFinish(cl_command_queue q) { (void)q; return CL_SUCCESS; }
cl_int clReleaseMemObject(cl_mem m) {
  if (m == NULL) return CL_INVALID_MEM_OBJECT;
  free(m->data);
  free(m);
  __atomic_add_fetch(&buffersReleased, 1, __ATOMIC_SEQ_CST);
  /* Lowered only once the memory is gone. The enqueue check needs a launch to release all its
     buffers before the next launch enqueues. */
  __atomic_sub_fetch(&buffersLive, 1, __ATOMIC_SEQ_CST);
  return CL_SUCCESS;
}
/* The kernel, program, queue and context are static objects, so releasing them only counts the
   call and the handles stay usable. */
cl_int clReleaseKernel(cl_kernel k) { (void)k; ++releasedKernels; return CL_SUCCESS; }
cl_int clReleaseProgram(cl_program p) { (void)p; ++releasedPrograms; return CL_SUCCESS; }
cl_int clReleaseCommandQueue(cl_command_queue q) { (void)q; ++releasedQueues; return CL_SUCCESS; }
cl_int clReleaseContext(cl_context c) { (void)c; ++releasedContexts; return CL_SUCCESS; }
