// The OpenCL C program of the compute backend: support functions and the four
// kernels (print-orientation sweep, placement annealing, obstacle raster,
// segment clearance audit). Built once at start-up with -cl-fast-relaxed-math.
// Every floating-point literal carries the f suffix: the program must build on
// devices without double precision.
//
// The host launches kernels by name and sets their arguments by position, so
// names, argument order and argument types are fixed.

#define MAX_PLACEMENT_ITEMS 128

// ---------------------------------------------------------------------------
// Support functions

// Advances a 32-bit xorshift state (13, 17, 5) and returns the new state.
uint xorshift32(uint* state) {
  uint x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

// A uniform draw in [0, 1): the low 24 bits of one xorshift32 draw / 2^24.
float randFloat01(uint* state) {
  return (float)(xorshift32(state) & 0x00FFFFFFu) / 16777216.0f;
}

// Merges an owner id into a cell slot: 0 (free) takes the id, a different id
// becomes -1 (claimed by two owners), the same id stays.
void markOwnerCl(int* slot, int id) {
  if (*slot == 0) {
    *slot = id;
  } else if (*slot != id) {
    *slot = -1;
  }
}

// Distance from point p to segment a-b; a degenerate segment (squared length
// at most 1e-16) is its start point.
float ptSegDistCl(float px, float py, float ax, float ay, float bx, float by) {
  const float vx = bx - ax;
  const float vy = by - ay;
  const float len2 = vx * vx + vy * vy;
  float t = 0.0f;
  if (len2 > 1e-16f) {
    t = clamp(((px - ax) * vx + (py - ay) * vy) / len2, 0.0f, 1.0f);
  }
  return hypot(px - (ax + t * vx), py - (ay + t * vy));
}

float crossCl(float ux, float uy, float vx, float vy) { return ux * vy - uy * vx; }

int oppositeSignsCl(float s1, float s2) {
  return (s1 > 0.0f && s2 < 0.0f) || (s1 < 0.0f && s2 > 0.0f);
}

// Proper crossing of segments a-b and c-d: the ends of each lie strictly on
// opposite sides of the other. Touching or collinear contacts do not count.
int segsCrossCl(float ax, float ay, float bx, float by, float cx, float cy, float dx, float dy) {
  const float d1 = crossCl(dx - cx, dy - cy, ax - cx, ay - cy);
  const float d2 = crossCl(dx - cx, dy - cy, bx - cx, by - cy);
  const float d3 = crossCl(bx - ax, by - ay, cx - ax, cy - ay);
  const float d4 = crossCl(bx - ax, by - ay, dx - ax, dy - ay);
  return oppositeSignsCl(d1, d2) && oppositeSignsCl(d3, d4);
}

// Distance from a point (relative to a rectangle's centre, in its axes) to the
// filled rectangle of the given half sizes.
float pointRectDistCl(float lx, float ly, float halfW, float halfH) {
  return hypot(fmax(fabs(lx) - halfW, 0.0f), fmax(fabs(ly) - halfH, 0.0f));
}

// ---------------------------------------------------------------------------
// Print orientation: one work-item per candidate build direction.

__kernel void evalOrientationOverhangs(int numCandidates, float px, float py, float pz, float hx,
                                       float hy, float hz, float fMag, float areaMm2,
                                       float mMagNmm, float secModMm3, float sigmaZMpa,
                                       float sigmaXyMpa, __global const float4* candidateNormals,
                                       __global float4* outMetrics) {
  const int g = (int)get_global_id(0);
  if (g >= numCandidates) return;
  const float4 c = candidateNormals[g];
  const float nx = c.x, ny = c.y, nz = c.z;
  float support = c.w;
  if (support < 0.0f) {
    // Overhang estimate over 64 facet normals spread on a golden spiral.
    float overhang = 0.0f;
    for (int f = 0; f < 64; ++f) {
      const float fi = (float)f + 0.5f;
      const float phi = acos(1.0f - 2.0f * fi / 64.0f);
      const float theta = 3.14159265f * (1.0f + sqrt(5.0f)) * fi;
      const float fx = sin(phi) * cos(theta);
      const float fy = sin(phi) * sin(theta);
      const float fz = cos(phi);
      const float cosine = fx * nx + fy * ny + fz * nz;
      if (cosine < -0.70710678f) overhang += -cosine - 0.70710678f;
    }
    const float a = fmax(fabs(nx), fmax(fabs(ny), fabs(nz)));
    support = a > 0.999f ? 0.05f : 0.05f + 0.35f * (1.0f - a) + 0.02f * overhang;
  }
  const float zAlign = fabs(px * nx + py * ny + pz * nz);
  const float xyAlign = sqrt(fmax(0.0f, 1.0f - zAlign * zAlign));
  const float nominal = fMag / areaMm2 + mMagNmm / secModMm3;
  const float interlayer = fmax(0.1f, nominal * (0.25f + 0.75f * zAlign));
  const float inPlane = fmax(0.1f, nominal * xyAlign);
  const float delamination = sigmaZMpa / interlayer;
  const float fibre = sigmaXyMpa / inPlane;
  const float bore = fabs(hx * nx + hy * ny + hz * nz);
  const float score = 2.0f * delamination + 1.5f * bore - support;
  outMetrics[g] = (float4)(delamination, fibre, bore, score);
}

// ---------------------------------------------------------------------------
// Placement annealing: one independent replica per work-item.

// Rotated extents: width and height swap when the rotation is not a multiple
// of 180 (remainder with the sign of the rotation, so -90 and 270 swap).
float rotatedExtentX(float4 dims, int rotation) { return (rotation % 180 != 0) ? dims.y : dims.x; }
float rotatedExtentY(float4 dims, int rotation) { return (rotation % 180 != 0) ? dims.x : dims.y; }

// HPWL + 500 x overlap area + decoupling penalty of one replica's state; the
// HPWL alone goes to *hpwlOut.
float evalPlacementStateCost(int numItems, int numNets, float clearanceMm,
                             __global const float4* itemDims, __global const int2* itemMeta,
                             __global const int* netOffsets, __global const int* netMembers,
                             const float* xs, const float* ys, const int* rots, float* hpwlOut) {
  float hpwl = 0.0f;
  for (int n = 0; n < numNets; ++n) {
    const int begin = netOffsets[n];
    const int end = netOffsets[n + 1];
    if (end <= begin) continue;
    // Bounds start from the first member: fast relaxed math assumes no infinities.
    const int first = netMembers[begin];
    float minX = xs[first], maxX = xs[first], minY = ys[first], maxY = ys[first];
    for (int k = begin + 1; k < end; ++k) {
      const int item = netMembers[k];
      minX = fmin(minX, xs[item]);
      maxX = fmax(maxX, xs[item]);
      minY = fmin(minY, ys[item]);
      maxY = fmax(maxY, ys[item]);
    }
    hpwl += (maxX - minX) + (maxY - minY);
  }

  float overlap = 0.0f;
  for (int i = 0; i < numItems; ++i) {
    const float4 di = itemDims[i];
    const float hxi = rotatedExtentX(di, rots[i]) * 0.5f + clearanceMm;
    const float hyi = rotatedExtentY(di, rots[i]) * 0.5f + clearanceMm;
    for (int j = i + 1; j < numItems; ++j) {
      const float4 dj = itemDims[j];
      if (di.w != dj.w) continue;
      const float ox = hxi + rotatedExtentX(dj, rots[j]) * 0.5f + clearanceMm - fabs(xs[i] - xs[j]);
      const float oy = hyi + rotatedExtentY(dj, rots[j]) * 0.5f + clearanceMm - fabs(ys[i] - ys[j]);
      if (ox > 0.0f && oy > 0.0f) overlap += ox * oy;
    }
  }

  float decoupling = 0.0f;
  for (int i = 0; i < numItems; ++i) {
    const int t = itemMeta[i].y;
    if (t < 0 || t >= numItems) continue;
    const float wi = rotatedExtentX(itemDims[i], rots[i]);
    const float wt = rotatedExtentX(itemDims[t], rots[t]);
    const float d = hypot(xs[i] - xs[t], ys[i] - ys[t]);
    const float ideal = wt * 0.5f + wi * 0.5f + 2.0f * clearanceMm + 0.5f;
    if (d > ideal + 2.5f) decoupling += (d - ideal) * 25.0f;
  }

  *hpwlOut = hpwl;
  return hpwl + 500.0f * overlap + decoupling;
}

// Keeps an item's centre on the board: its rotated half extents plus the
// clearance from every edge (the low bound wins on a board too small).
void clampToBoard(float4 dims, int rotation, float clearanceMm, float boardW, float boardH,
                  float* x, float* y) {
  const float hw = rotatedExtentX(dims, rotation) * 0.5f + clearanceMm;
  const float hh = rotatedExtentY(dims, rotation) * 0.5f + clearanceMm;
  *x = fmin(fmax(*x, hw), fmax(hw, boardW - hw));
  *y = fmin(fmax(*y, hh), fmax(hh, boardH - hh));
}

__kernel void evalPlacementWirelength(int numReplicas, int numItems, int numNets, int numIters,
                                      float boardW, float boardH, float clearanceMm,
                                      __global const float4* itemDims,
                                      __global const int2* itemMeta,
                                      __global const float2* initCoords,
                                      __global const int* netOffsets,
                                      __global const int* netMembers,
                                      __global float4* outBestStates, __global float2* outCosts) {
  const int r = (int)get_global_id(0);
  if (r >= numReplicas || numItems <= 0 || numItems > MAX_PLACEMENT_ITEMS) return;

  uint rng = 0x9E3779B9u ^ ((uint)(r + 1) * 2654435761u);
  float xs[MAX_PLACEMENT_ITEMS];
  float ys[MAX_PLACEMENT_ITEMS];
  int rots[MAX_PLACEMENT_ITEMS];
  float bestXs[MAX_PLACEMENT_ITEMS];
  float bestYs[MAX_PLACEMENT_ITEMS];
  int bestRots[MAX_PLACEMENT_ITEMS];

  for (int i = 0; i < numItems; ++i) {
    const float4 dims = itemDims[i];
    float x = initCoords[i].x;
    float y = initCoords[i].y;
    int rotation = (int)dims.z;
    if (r != 0 && itemMeta[i].x == 0) {
      x += (2.0f * randFloat01(&rng) - 1.0f) * 0.30f * boardW;
      y += (2.0f * randFloat01(&rng) - 1.0f) * 0.30f * boardH;
      if (randFloat01(&rng) < 0.25f) {
        rotation = (rotation + 90 * (int)(xorshift32(&rng) & 3u)) % 360;
      }
      clampToBoard(dims, rotation, clearanceMm, boardW, boardH, &x, &y);
    }
    xs[i] = bestXs[i] = x;
    ys[i] = bestYs[i] = y;
    rots[i] = bestRots[i] = rotation;
  }

  float hpwl = 0.0f;
  float current = evalPlacementStateCost(numItems, numNets, clearanceMm, itemDims, itemMeta,
                                         netOffsets, netMembers, xs, ys, rots, &hpwl);
  float best = current;
  float bestHpwl = hpwl;

  for (int iter = 0; iter < numIters; ++iter) {
    const float temperature =
        fmax(0.05f, 10.0f * (1.0f - (float)iter / (float)max(1, numIters)));
    const int idx = (int)(xorshift32(&rng) % (uint)numItems);
    if (itemMeta[idx].x != 0) continue;

    const float savedX = xs[idx];
    const float savedY = ys[idx];
    const int savedRot = rots[idx];
    const float range = fmax(0.5f, boardW * 0.25f * temperature / 10.0f);
    float x = savedX + (2.0f * randFloat01(&rng) - 1.0f) * range;
    float y = savedY + (2.0f * randFloat01(&rng) - 1.0f) * range;
    int rotation = savedRot;
    if (randFloat01(&rng) < 0.15f) rotation = (rotation + 90) % 360;
    clampToBoard(itemDims[idx], rotation, clearanceMm, boardW, boardH, &x, &y);
    xs[idx] = x;
    ys[idx] = y;
    rots[idx] = rotation;

    float candidateHpwl = 0.0f;
    const float candidate = evalPlacementStateCost(numItems, numNets, clearanceMm, itemDims,
                                                   itemMeta, netOffsets, netMembers, xs, ys,
                                                   rots, &candidateHpwl);
    const float delta = candidate - current;
    const int accept =
        delta <= 0.0f || exp(fmax(-50.0f, -delta / temperature)) > randFloat01(&rng);
    if (accept) {
      current = candidate;
      if (candidate < best) {
        best = candidate;
        bestHpwl = candidateHpwl;
        for (int i = 0; i < numItems; ++i) {
          bestXs[i] = xs[i];
          bestYs[i] = ys[i];
          bestRots[i] = rots[i];
        }
      }
    } else {
      xs[idx] = savedX;
      ys[idx] = savedY;
      rots[idx] = savedRot;
    }
  }

  for (int i = 0; i < numItems; ++i) {
    outBestStates[r * numItems + i] = (float4)(bestXs[i], bestYs[i], (float)bestRots[i], 0.0f);
  }
  outCosts[r] = (float2)(best, bestHpwl);
}

// ---------------------------------------------------------------------------
// Obstacle raster: one work-item per grid cell of one plane.
//
// A work-group first picks, chunk by chunk and in index order, the primitives
// whose reach can touch any of its cells (a conservative box test); its
// work-items then run the exact per-cell rule over those candidates only. A
// primitive left out could not have marked any of the group's cells, so the
// result is the rule's, primitive by primitive in index order.

#define RASTER_CHUNK 256

// Whether primitive p may reach a cell point inside [x0, x1] x [y0, y1]. Errs
// towards yes: the margin covers single-precision rounding of the exact test,
// NaNs compare false and so count as yes, and unknown kinds are always kept.
int primitiveMayReach(float4 geom, float4 radii, int kind, float x0, float x1, float y0,
                      float y1) {
  const float reach = fmax(radii.x, radii.y) + 1e-4f;
  float minX, maxX, minY, maxY;
  if (kind == 0) {
    minX = geom.x - geom.z - reach;
    maxX = geom.x + geom.z + reach;
    minY = geom.y - geom.w - reach;
    maxY = geom.y + geom.w + reach;
  } else if (kind == 1) {
    minX = fmin(geom.x, geom.z) - reach;
    maxX = fmax(geom.x, geom.z) + reach;
    minY = fmin(geom.y, geom.w) - reach;
    maxY = fmax(geom.y, geom.w) + reach;
  } else if (kind == 2) {
    minX = geom.x - reach;
    maxX = geom.x + reach;
    minY = geom.y - reach;
    maxY = geom.y + reach;
  } else if (kind == 3) {
    const float box = geom.z + geom.w + reach;
    minX = geom.x - box;
    maxX = geom.x + box;
    minY = geom.y - box;
    maxY = geom.y + box;
  } else {
    return 1;
  }
  const float slack = 1e-3f + 4e-6f * fmax(fmax(fmax(fabs(minX), fabs(maxX)),
                                                 fmax(fabs(minY), fabs(maxY))),
                                            fmax(fmax(fabs(x0), fabs(x1)), fmax(fabs(y0), fabs(y1))));
  return !(x1 < minX - slack || x0 > maxX + slack || y1 < minY - slack || y0 > maxY + slack);
}

__kernel void rasterizeObstacleClearance(int gxMax, int gyMax, int numLayers, int numPrims,
                                         float originX, float originY, float gridMm,
                                         __global const float4* primGeom0,
                                         __global const float4* primGeom1,
                                         __global const int4* primMeta,
                                         __global int* outCellOwner, __global int* outViaOwner) {
  __local int mayReach[RASTER_CHUNK];
  __local int candidates[RASTER_CHUNK];
  __local int candidateCount;

  const int planeCells = gxMax * gyMax;
  const int g = (int)get_global_id(0);
  const int active = g < planeCells;  // no early return: every work-item meets the barriers
  const int gx = g % gxMax;
  const int gy = g / gxMax;
  const float wx = originX + (float)gx * gridMm;
  const float wy = originY + (float)gy * gridMm;

  // The box of the group's cell points (whole rows once it wraps a row).
  const int lid = (int)get_local_id(0);
  const int lsize = (int)get_local_size(0);
  const int first = (int)get_group_id(0) * lsize;
  const int last = min(first + lsize, planeCells) - 1;
  const int row0 = first / gxMax, row1 = last / gxMax;
  const int col0 = row0 == row1 ? first % gxMax : 0;
  const int col1 = row0 == row1 ? last % gxMax : gxMax - 1;
  const float ax = originX + (float)col0 * gridMm, bx = originX + (float)col1 * gridMm;
  const float ay = originY + (float)row0 * gridMm, by = originY + (float)row1 * gridMm;
  const float x0 = fmin(ax, bx), x1 = fmax(ax, bx), y0 = fmin(ay, by), y1 = fmax(ay, by);

  int viaSlot = 0;
  int cellSlots[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const int activeLayers = min(numLayers, 8);

  for (int base = 0; base < numPrims; base += RASTER_CHUNK) {
    const int chunk = min(RASTER_CHUNK, numPrims - base);
    for (int k = lid; k < chunk; k += lsize) {
      mayReach[k] = primitiveMayReach(primGeom0[base + k], primGeom1[base + k],
                                      primMeta[base + k].x, x0, x1, y0, y1);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lid == 0) {
      int n = 0;
      for (int k = 0; k < chunk; ++k) {
        if (mayReach[k]) candidates[n++] = base + k;
      }
      candidateCount = n;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    const int count = candidateCount;
    for (int c = 0; active && c < count; ++c) {
      const int p = candidates[c];
      const float4 geom = primGeom0[p];
      const float4 radii = primGeom1[p];
      const int4 meta = primMeta[p];
      const float cellRadius = radii.x;
      const float viaRadius = radii.y;
      const float reach = fmax(cellRadius, viaRadius) + 1e-4f;
      float d = 1e9f;
      if (meta.x == 0) {  // axis-aligned rectangle: centre, half width, half height
        const float dx = fabs(wx - geom.x) - geom.z;
        const float dy = fabs(wy - geom.y) - geom.w;
        if (dx > reach || dy > reach) continue;
        d = hypot(fmax(dx, 0.0f), fmax(dy, 0.0f));
      } else if (meta.x == 1) {  // track segment
        if (wx < fmin(geom.x, geom.z) - reach || wx > fmax(geom.x, geom.z) + reach ||
            wy < fmin(geom.y, geom.w) - reach || wy > fmax(geom.y, geom.w) + reach) {
          continue;
        }
        d = ptSegDistCl(wx, wy, geom.x, geom.y, geom.z, geom.w);
      } else if (meta.x == 2) {  // via circle: centre
        const float dx = wx - geom.x;
        const float dy = wy - geom.y;
        if (fabs(dx) > reach || fabs(dy) > reach) continue;
        d = hypot(dx, dy);
      } else if (meta.x == 3) {  // rotated rectangle: cos and sin in radii.z, radii.w
        const float dx = wx - geom.x;
        const float dy = wy - geom.y;
        const float box = geom.z + geom.w + reach;
        if (fabs(dx) > box || fabs(dy) > box) continue;
        const float lx = dx * radii.z + dy * radii.w;
        const float ly = -dx * radii.w + dy * radii.z;
        d = pointRectDistCl(lx, ly, geom.z, geom.w);
      }
      if (d <= cellRadius + 2e-5f) {
        if (meta.y == -1) {
          for (int l = 0; l < activeLayers; ++l) markOwnerCl(&cellSlots[l], meta.z);
        } else if (meta.y >= 0 && meta.y < activeLayers) {
          markOwnerCl(&cellSlots[meta.y], meta.z);
        }
      }
      if (viaRadius >= 0.0f && d <= viaRadius + 2e-5f) markOwnerCl(&viaSlot, meta.w);
    }
    barrier(CLK_LOCAL_MEM_FENCE);  // the candidate list is rebuilt for the next chunk
  }

  if (!active) return;
  outViaOwner[g] = viaSlot;
  for (int l = 0; l < activeLayers; ++l) {
    // 64-bit index: the planes together may hold more than 2^31 cells.
    outCellOwner[(size_t)l * (size_t)planeCells + (size_t)g] = cellSlots[l];
  }
}

// ---------------------------------------------------------------------------
// Connectivity audit: one work-item per track segment. Layers and nets travel
// as floats and are truncated to int.
//
// As in the raster, a work-group first picks, chunk by chunk, the pads, vias
// and segments that can come within reach of any of its segments (a
// conservative box test against the box around all of them, grown by their
// largest half width and tolerance); its work-items then apply the exact rules
// to those candidates only. Anchoring keeps only whether some item matched,
// and the stored pairs' order depends on scheduling anyway, so the result is
// the rules'.

#define AUDIT_CHUNK 256

// Whether the box [minX, maxX] x [minY, maxY] grown by `grow` meets the
// group's box; errs towards yes (rounding slack, NaNs compare false).
int auditBoxesMeet(float minX, float maxX, float minY, float maxY, float grow, float4 group) {
  const float slack =
      1e-3f + 4e-6f * fmax(fmax(fmax(fabs(minX), fabs(maxX)), fmax(fabs(minY), fabs(maxY))),
                           fmax(fmax(fabs(group.x), fabs(group.y)),
                                fmax(fabs(group.z), fabs(group.w))));
  const float g = grow + slack;
  return !(maxX + g < group.x || minX - g > group.y || maxY + g < group.z || minY - g > group.w);
}

// Anchoring match of one end point against pad p, via v or segment j.
int padAnchors(float px, float py, float w1, float tolerance, int layer1, int net1, float4 g0,
               float4 g1) {
  const int padLayer = (int)g1.z;
  const int padNet = (int)g1.w;
  if (net1 != 0 && padNet != 0 && net1 != padNet) return 0;
  if (layer1 != -1 && padLayer != -1 && layer1 != padLayer) return 0;
  const float dx = px - g0.x;
  const float dy = py - g0.y;
  const float lx = dx * g1.x + dy * g1.y;
  const float ly = -dx * g1.y + dy * g1.x;
  return pointRectDistCl(lx, ly, g0.z, g0.w) <= 0.5f * w1 + tolerance + 1e-4f;
}

int viaAnchors(float px, float py, float w1, float tolerance, int net1, float4 via) {
  const int viaNet = (int)via.w;
  if (net1 != 0 && viaNet != 0 && net1 != viaNet) return 0;
  return hypot(px - via.x, py - via.y) <= via.z + 0.5f * w1 + tolerance + 1e-4f;
}

int segmentAnchors(float px, float py, float w1, float tolerance, int layer1, int net1,
                   float4 other, float4 otherProps) {
  const int layer2 = (int)otherProps.y;
  const int net2 = (int)otherProps.z;
  if (net1 != 0 && net2 != 0 && net1 != net2) return 0;
  if (layer1 != -1 && layer2 != -1 && layer1 != layer2) return 0;
  return ptSegDistCl(px, py, other.x, other.y, other.z, other.w) <=
         0.5f * (w1 + otherProps.x) + tolerance + 1e-4f;
}

__kernel void auditSegmentClearance(int numSegments, int numPads, int numVias, float minClearance,
                                    __global const float4* segStartEnd,
                                    __global const float4* segProps,
                                    __global const float4* padGeom0,
                                    __global const float4* padGeom1,
                                    __global const float4* viaGeom,
                                    __global int* outEndpointAnchored,
                                    __global int* outViolationCount,
                                    __global int2* outViolations, int maxViolations) {
  __local int mayReach[AUDIT_CHUNK];
  __local int candidates[AUDIT_CHUNK];
  __local int candidateCount;
  __local float4 groupBox;  // min x, max x, min y, max y of the group's segments
  __local float groupReach;  // largest half width + tolerance among them

  const int i = (int)get_global_id(0);
  const int active = i < numSegments;  // no early return: every work-item meets the barriers
  const int lid = (int)get_local_id(0);
  const int lsize = (int)get_local_size(0);
  const int first = (int)get_group_id(0) * lsize;
  const int last = min(first + lsize, numSegments) - 1;

  if (lid == 0) {
    float4 box = (float4)(1e30f, -1e30f, 1e30f, -1e30f);
    float reach = 0.0f;
    for (int k = first; k <= last; ++k) {
      const float4 s = segStartEnd[k];
      const float4 pr = segProps[k];
      box.x = fmin(box.x, fmin(s.x, s.z));
      box.y = fmax(box.y, fmax(s.x, s.z));
      box.z = fmin(box.z, fmin(s.y, s.w));
      box.w = fmax(box.w, fmax(s.y, s.w));
      reach = fmax(reach, fmax(0.5f * pr.x + pr.w, 0.5f * pr.x + minClearance));
      // Fast relaxed math assumes finite inputs; where a NaN still shows,
      // the group keeps every item.
      if (isnan(s.x + s.y + s.z + s.w + pr.x + pr.w)) reach = 1e30f;
    }
    groupBox = box;
    groupReach = reach;
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  const float4 box = groupBox;
  const float reach = groupReach + 1e-4f;

  float4 seg = (float4)(0.0f, 0.0f, 0.0f, 0.0f);
  float4 props = (float4)(0.0f, 0.0f, 0.0f, 0.0f);
  if (active) {
    seg = segStartEnd[i];
    props = segProps[i];
  }
  const float w1 = props.x;
  const int layer1 = (int)props.y;
  const int net1 = (int)props.z;
  const float tolerance = props.w;
  int startHit = 0, endHit = 0;

  // Anchoring by pads, then vias (a matched end needs no further test).
  for (int base = 0; base < numPads; base += AUDIT_CHUNK) {
    const int chunk = min(AUDIT_CHUNK, numPads - base);
    for (int k = lid; k < chunk; k += lsize) {
      // In the pad's frame a match lies within |half width| + reach and
      // |half height| + reach of the centre; back in board coordinates (the
      // rotation may be scaled) that is within r of it in x and in y.
      const float4 g0 = padGeom0[base + k];
      const float4 g1 = padGeom1[base + k];
      const float scale = hypot(g1.x, g1.y);
      if (scale > 1e-3f) {
        const float r = (fabs(g0.z) + fabs(g0.w) + 2.0f * reach) / scale;
        mayReach[k] = auditBoxesMeet(g0.x - r, g0.x + r, g0.y - r, g0.y + r, 0.0f, box);
      } else {
        mayReach[k] = 1;
      }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lid == 0) {
      int n = 0;
      for (int k = 0; k < chunk; ++k) {
        if (mayReach[k]) candidates[n++] = base + k;
      }
      candidateCount = n;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    const int count = candidateCount;
    for (int c = 0; active && c < count && !(startHit && endHit); ++c) {
      const int p = candidates[c];
      const float4 g0 = padGeom0[p];
      const float4 g1 = padGeom1[p];
      if (!startHit) startHit = padAnchors(seg.x, seg.y, w1, tolerance, layer1, net1, g0, g1);
      if (!endHit) endHit = padAnchors(seg.z, seg.w, w1, tolerance, layer1, net1, g0, g1);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  for (int base = 0; base < numVias; base += AUDIT_CHUNK) {
    const int chunk = min(AUDIT_CHUNK, numVias - base);
    for (int k = lid; k < chunk; k += lsize) {
      const float4 via = viaGeom[base + k];
      const float r = fabs(via.z);
      mayReach[k] = auditBoxesMeet(via.x - r, via.x + r, via.y - r, via.y + r, reach, box);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lid == 0) {
      int n = 0;
      for (int k = 0; k < chunk; ++k) {
        if (mayReach[k]) candidates[n++] = base + k;
      }
      candidateCount = n;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    const int count = candidateCount;
    for (int c = 0; active && c < count && !(startHit && endHit); ++c) {
      const float4 via = viaGeom[candidates[c]];
      if (!startHit) startHit = viaAnchors(seg.x, seg.y, w1, tolerance, net1, via);
      if (!endHit) endHit = viaAnchors(seg.z, seg.w, w1, tolerance, net1, via);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }

  // Other segments: anchoring (j != i) and clearance (j > i). Segments
  // without a net are compared with everything, each other included.
  const float minX1 = fmin(seg.x, seg.z), maxX1 = fmax(seg.x, seg.z);
  const float minY1 = fmin(seg.y, seg.w), maxY1 = fmax(seg.y, seg.w);
  for (int base = 0; base < numSegments; base += AUDIT_CHUNK) {
    const int chunk = min(AUDIT_CHUNK, numSegments - base);
    for (int k = lid; k < chunk; k += lsize) {
      const float4 o = segStartEnd[base + k];
      const float4 op = segProps[base + k];
      mayReach[k] = auditBoxesMeet(fmin(o.x, o.z), fmax(o.x, o.z), fmin(o.y, o.w),
                                   fmax(o.y, o.w), reach + 0.5f * fabs(op.x), box);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lid == 0) {
      int n = 0;
      for (int k = 0; k < chunk; ++k) {
        if (mayReach[k]) candidates[n++] = base + k;
      }
      candidateCount = n;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    const int count = candidateCount;
    for (int c = 0; active && c < count; ++c) {
      const int j = candidates[c];
      if (j == i) continue;
      const float4 other = segStartEnd[j];
      const float4 otherProps = segProps[j];
      if (!startHit) {
        startHit = segmentAnchors(seg.x, seg.y, w1, tolerance, layer1, net1, other, otherProps);
      }
      if (!endHit) {
        endHit = segmentAnchors(seg.z, seg.w, w1, tolerance, layer1, net1, other, otherProps);
      }
      if (j < i) continue;
      const int layer2 = (int)otherProps.y;
      const int net2 = (int)otherProps.z;
      if (layer1 != -1 && layer2 != -1 && layer1 != layer2) continue;
      if (net1 != 0 && net1 == net2) continue;
      const float required = 0.5f * (w1 + otherProps.x) + minClearance;
      if (fmax(other.x, other.z) < minX1 - required || fmin(other.x, other.z) > maxX1 + required ||
          fmax(other.y, other.w) < minY1 - required || fmin(other.y, other.w) > maxY1 + required) {
        continue;
      }
      float gap = 0.0f;
      if (!segsCrossCl(seg.x, seg.y, seg.z, seg.w, other.x, other.y, other.z, other.w)) {
        gap = fmin(fmin(ptSegDistCl(seg.x, seg.y, other.x, other.y, other.z, other.w),
                        ptSegDistCl(seg.z, seg.w, other.x, other.y, other.z, other.w)),
                   fmin(ptSegDistCl(other.x, other.y, seg.x, seg.y, seg.z, seg.w),
                        ptSegDistCl(other.z, other.w, seg.x, seg.y, seg.z, seg.w)));
      }
      if (gap < required) {
        const int slot = atomic_inc(outViolationCount);
        if (slot < maxViolations) outViolations[slot] = (int2)(i, j);
      }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }

  if (active) outEndpointAnchored[i] = (startHit ? 1 : 0) | (endHit ? 2 : 0);
}
