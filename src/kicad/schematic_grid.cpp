#include "kicad/schematic_grid.h"

#include <cmath>

namespace tesvo {

double snapToSchematicGrid(double value) {
  if (!std::isfinite(value)) return 0.0;
  double snapped = std::round(value / 1.27) * 1.27;  // std::round: halves away from zero
  if (!(std::fabs(snapped) >= 1e-9)) return 0.0;
  return snapped;
}

}  // namespace tesvo
