#pragma once

// Heap accounting of the autoroute benchmarks: every operator new and delete
// of the program goes through heap_peak.cpp, which keeps the live bytes and
// their peak since the last mark.
namespace tesvo::bench_heap {

// Starts a new peak at the bytes live now and returns them.
long long markPeak();
// Highest number of live bytes since the last mark.
long long peakSinceMark();

}  // namespace tesvo::bench_heap
