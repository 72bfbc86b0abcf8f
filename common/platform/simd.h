// The vector instruction sets the converters have paths for, and which of them this processor runs:
// one set of rules for every converter that picks a path at run time.
#pragma once

enum class SimdPath { kScalar, kAvx2, kAvx512 };

// kAvx512 takes F, BW, VL and VBMI (the byte permutes), and AVX2 for the rows' tails.
bool SimdPathAvailable(SimdPath path);
// The widest path this processor runs.
SimdPath BestSimdPath();
// "scalar", "avx2" or "avx512".
const char* SimdPathName(SimdPath path);
