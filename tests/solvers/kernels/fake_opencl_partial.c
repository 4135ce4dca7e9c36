/* A stand-in OpenCL runtime that exports every entry point the compute
   backend resolves except clFinish. None of them is ever called. */
int clGetPlatformIDs(void) { return -1; }
int clGetDeviceIDs(void) { return -1; }
int clGetDeviceInfo(void) { return -1; }
int clCreateContext(void) { return 0; }
int clCreateCommandQueue(void) { return 0; }
int clCreateProgramWithSource(void) { return 0; }
int clBuildProgram(void) { return -1; }
int clGetProgramBuildInfo(void) { return -1; }
int clCreateKernel(void) { return 0; }
int clCreateBuffer(void) { return 0; }
int clEnqueueWriteBuffer(void) { return -1; }
int clEnqueueReadBuffer(void) { return -1; }
int clSetKernelArg(void) { return -1; }
int clEnqueueNDRangeKernel(void) { return -1; }
int clReleaseMemObject(void) { return -1; }
int clReleaseKernel(void) { return -1; }
int clReleaseProgram(void) { return -1; }
int clReleaseCommandQueue(void) { return -1; }
int clReleaseContext(void) { return -1; }
