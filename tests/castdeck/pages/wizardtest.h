// Shared between the wizard walk's program and its tests.
#pragma once

#include <string>

namespace wizardtest {
// Why the private X server is missing; empty when it runs.
inline std::string xProblem;
}  // namespace wizardtest
