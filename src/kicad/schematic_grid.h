#pragma once

namespace tesvo {

// Nearest multiple of 1.27 mm (50 mil): value / 1.27 rounded half away from
// zero, times 1.27. Results below 1e-9 in magnitude and non-finite inputs
// give 0.
double snapToSchematicGrid(double value);

}  // namespace tesvo
