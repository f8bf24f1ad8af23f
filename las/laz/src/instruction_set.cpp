// Which instruction sets this processor runs.
#include "instruction_set.hpp"

namespace laz::detail {

const char* instruction_set_name(InstructionSet set) {
  switch (set) {
    case InstructionSet::kBaseline:
      return "baseline";
    case InstructionSet::kX86_64_V3:
      return "x86-64-v3";
  }
  return "unknown";
}

bool can_run(InstructionSet set) {
  switch (set) {
    case InstructionSet::kBaseline:
      return true;
    case InstructionSet::kX86_64_V3:
#if LAZ_HAVE_X86_64_V3
      // The checks include the operating system's support of the AVX registers.
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt") &&
             __builtin_cpu_supports("popcnt");
#else
      return false;
#endif
  }
  return false;
}

InstructionSet best_instruction_set() {
  static const InstructionSet best =
      can_run(InstructionSet::kX86_64_V3) ? InstructionSet::kX86_64_V3 : InstructionSet::kBaseline;
  return best;
}

}  // namespace laz::detail
