// Which instruction sets this processor runs.
#include "instruction_set.hpp"

#if LAZ_HAVE_X86_64_V3
#include <cpuid.h>
#endif

namespace laz::detail {

#if LAZ_HAVE_X86_64_V3
namespace {

// LZCNT (AMD's ABM): CPUID leaf 0x80000001, ECX bit 5. Read directly, since not every compiler's
// __builtin_cpu_supports knows the name.
bool has_lzcnt() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 5)) != 0;
}

}  // namespace
#endif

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
      __builtin_cpu_init();  // idempotent; needed when called before the runtime's constructors
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") && has_lzcnt();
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
